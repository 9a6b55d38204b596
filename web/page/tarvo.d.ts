// The control's members and events, from its type information (generated).
// Errors reject with a TarvoError that carries the host's message.

export interface TimeRecord {
  year: number; month: number; dayOfWeek: number; day: number;
  hour: number; minute: number; second: number; milliseconds: number;
}

export declare class TarvoError extends Error {}

export interface BrowserAudio {
  /** Makes the audio context and its worklets; call it in a user gesture. */
  start(): Promise<void>;
  /** Each render quantum the page played (8000 Hz samples) and the context's time. */
  onPlayed(callback: (samples: Float32Array, contextTime: number) => void): () => void;
  /** Each 20 ms of the microphone sent, 16-bit samples at 8000 Hz. */
  onMicrophone(callback: (samples: Int16Array) => void): () => void;
  startMicrophone(): Promise<void>;
  stopMicrophone(): void;
  readonly stats: { underruns: number; dropped: number; buffered: number; received: number; sent: number };
}

export interface ConnectOptions {
  /** Where the control plays and captures: "local" (this machine's devices) or
   *  "browser" (this page, through AudioWorklets: control.audio). */
  audio?: "local" | "browser";
}

export interface TarvoEvents {
  AudioPlay: () => void;
  AudioStop: () => void;
  OnPlayDisconnectFromServer: () => void;
  RecDisconnectFromServer: () => void;
  TooManyUserLogin: (nUserCount: number) => void;
  CannotConnectToServer: () => void;
  CannotConnectBackToAudioServer: () => void;
  TooManyUserInBackAudioServer: (nCount: number) => void;
  RecDeviceFail: () => void;
  FinishWritingAudioFile: (bFinish: boolean) => void;
  UpdateAudioPlayTime: (pStartTime: TimeRecord, pEndTime: TimeRecord) => void;
  ErrorDirectXVersion: () => void;
  DisconnectFromOldVerSvr: () => void;
  RecDisconnectFromOldVerSvr: () => void;
  PlayDisconnectFromOldVerSvr: () => void;
  HQMEvent: (EventID: number, Reserve1: number, Reserve2: number, Reserve3: string) => void;
  messageBox: (text: string, caption: string) => void;
  dialog: (name: string) => void;
  debug: (text: string) => void;
  error: (message: string) => void;
  close: (code: number, reason: string) => void;
}

export interface TarvoControl {
  get(name: string): Promise<unknown>;
  set(name: string, value: unknown): Promise<null>;
  post(message: number): Promise<null>;
  call(name: string, ...args: unknown[]): Promise<unknown>;
  on<E extends keyof TarvoEvents>(event: E, callback: TarvoEvents[E]): () => void;
  close(): Promise<void>;
  /** The bridge's look at an HQM server's greeting (why a link failed). */
  probe(host: string, port: number): Promise<{ kind: "old server" | "too many users" |
    "cannot connect" | "no greeting" | "greeting accepted"; text: string }>;
  /** With {audio: "browser"}: the page's speaker and microphone (tarvo_audio.js). */
  audio?: BrowserAudio;
  /** Reading gives a promise of the value; assigning sets it. */
  IPAddress: Promise<string> | string;
  /** Reading gives a promise of the value; assigning sets it. */
  UserName: Promise<string> | string;
  /** Reading gives a promise of the value; assigning sets it. */
  Passwd: Promise<string> | string;
  /** Reading gives a promise of the value; assigning sets it. */
  CmdPort: Promise<string> | string;
  /** Reading gives a promise of the value; assigning sets it. */
  dataPort: Promise<string> | string;
  AudioStop(): Promise<boolean>;
  AudioPlay(czIPAddress: string, czUserName: string, czPasswd: string, czDataPort: string, czCmdPort: string, czCamNum: string): Promise<boolean>;
  AudioRec(): Promise<null>;
  AudioRecStop(): Promise<null>;
  ConnectToAudioServer(czIPAddress: string, czUserName: string, czPassword: string, czCommandPort: string, czDataPort: string): Promise<boolean>;
  SetAudioSave(bSave: boolean): Promise<null>;
  SetAudioCompressType(nType: number): Promise<null>;
  /** Answers with the values the control wrote. */
  GetAudioPlayingTime(): Promise<{ tmStartTime: TimeRecord; tmEndTime: TimeRecord }>;
  /** Answers with the values the control wrote. */
  GetAudioInfo(): Promise<{ dwSize: number; lpData: string; stStart: TimeRecord; stEnd: TimeRecord }>;
  ReleaseData(handle: number): Promise<null>;
  DisconnectToAudioSrv(): Promise<boolean>;
  WriteToAudioFile(czFileName: string): Promise<boolean>;
  MergeAudioVideoToAVIFile(czAVIFileName: string): Promise<boolean>;
  StopWrtingAudioFile(): Promise<null>;
  SetAudioPlayVolume(nVolume: number): Promise<boolean>;
  GetOneWayDataRate(): Promise<number>;
  GetTwoWayDataRate(): Promise<number>;
  ResetDataRate(): Promise<number>;
  SetSVRVer(lSVR: number): Promise<number>;
  HQMDisconnect(): Promise<number>;
  HQMConnect(IPAddress: string, UserName: string, Passwd: string, dataPort: number): Promise<number>;
  SyncTime(Time: string): Promise<boolean>;
  GetHQMAudioCount(): Promise<number>;
  GetHQMAudioStartTime(iFileIndex: number): Promise<string>;
  GetHQMAudioEndTime(iFileIndex: number): Promise<string>;
  HQMPlay(Date: string, StartTime: string, EndTime: string, CamNum: number, Index: number, Reserve: number): Promise<number>;
  GetHQMAudioTime(): Promise<string>;
  SetQHMAudio(lReserve1: number, lReserver2: number, Reserver3: string, Reserver4: string): Promise<number>;
  SetHQMAudioVolume(nVolume: number): Promise<boolean>;
  WriteHQMAudioToFile(czFileName: string): Promise<boolean>;
  StopWritingHQMAudioFile(): Promise<null>;
  /** Answers with the values the control wrote. */
  GetHQMAudioPlayingTime(): Promise<{ tmStartTime: TimeRecord; tmEndTime: TimeRecord }>;
  AboutBox(): Promise<null>;
}

export declare const Tarvo: {
  /** The names of the control's members. */
  readonly members: string[];
  /** url: ws://127.0.0.1:8630/control (omitted on a page the bridge serves);
   *  token: this run's token (omitted: the page address's #token=). */
  connect(url?: string | null, token?: string | null,
          options?: ConnectOptions): Promise<TarvoControl>;
};
