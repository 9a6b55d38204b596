// Writes the control's members and events, from its type information, as the two files a
// page needs beside tarvo.js: tarvo_members.js (the table tarvo.js builds its members
// from) and tarvo.d.ts (their types for TypeScript users). Run at build time.
//
//   tarvo_member_table OUT_DIR

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tarvo/tarvo.h"

namespace {

// The methods whose parameters are raw addresses: the host answers them with out-values.
const char* OutValues(const MemberInfo& member) {
    // The returned text does two jobs: Table tests it for null to set the "out" flag, and
    // WriteDeclarations prints it as the type of the promise. A case added here therefore changes
    // both files, and the method is then declared without parameters.
    switch (member.dispid) {
        case DISPID_GetAudioPlayingTime:
        case DISPID_GetHQMAudioPlayingTime:
            return "{ tmStartTime: TimeRecord; tmEndTime: TimeRecord }";
        case DISPID_GetAudioInfo:
            return "{ dwSize: number; lpData: string; stStart: TimeRecord; stEnd: TimeRecord }";
        // Null means an ordinary member, whose parameters and result are declared from its type
        // information.
        default:
            return nullptr;
    }
}

// Gives the type a page sees for one variant type, for parameters, property values and method
// results alike. A type with no case becomes "unknown", which accepts any argument but makes the
// page narrow a result before using it.
std::string TypeScriptType(VARTYPE type) {
    switch (type) {
        case VT_BSTR:
            return "string";
        case VT_I2:
        case VT_I4:
        case VT_R4:
            return "number";
        case VT_BOOL:
            return "boolean";
        // Matches this exact combination of bits; VT_DISPATCH without VT_BYREF falls through to
        // "unknown".
        case VT_DISPATCH | VT_BYREF:
            return "TimeRecord";
        // A method whose type is VT_EMPTY is thus declared as Promise<null>.
        case VT_EMPTY:
            return "null";
        default:
            return "unknown";
    }
}

// Builds one array entry per member, in the order of the type information. The ordered JSON type
// keeps keys as they are inserted (name, dispid, kind, params, out), where the plain one would
// sort them. It serves the control's members and the events, so both tables have the same shape.
nlohmann::ordered_json Table(const CTypeInfo& info) {
    nlohmann::ordered_json members = nlohmann::ordered_json::array();
    for (const MemberInfo& member : info.Members()) {
        nlohmann::ordered_json entry;
        entry["name"] = member.name;
        entry["dispid"] = member.dispid;
        entry["kind"] = member.kind == MemberKind::Property ? "property" : "method";
        // Set before the loop, so that a member without parameters writes an empty array and the
        // key is present in each entry.
        entry["params"] = nlohmann::ordered_json::array();
        for (const ParamInfo& param : member.params) {
            entry["params"].push_back(param.name);
        }
        // Just the yes or no goes into the table; the shape of the out-values appears in the
        // declarations alone. The dispid decides, so properties and events get the flag too.
        entry["out"] = OutValues(member) != nullptr;
        members.push_back(entry);
    }
    return members;
}

// Joins the parameters as they stand between the parentheses of a TypeScript signature: a VT_I4
// named a and a VT_BSTR named b give "a: number, b: string". Without parameters the text is empty
// and the caller prints "()".
std::string Parameters(const MemberInfo& member) {
    std::string text;
    for (const ParamInfo& param : member.params) {
        // The text is still empty at the first parameter, which is how the leading separator is
        // left out.
        text += (text.empty() ? "" : ", ") + std::string(param.name) + ": " +
                TypeScriptType(param.type);
    }
    return text;
}

// Alternates literal text with two generated runs, the events and the control's members. Each
// literal ends inside an interface that the following loop fills, so the order of the pieces
// matters. The interfaces in the literals are kept by hand: a change to what the page's scripts
// offer has to be repeated here.
void WriteDeclarations(std::ofstream& out) {
    out << "// The control's members and events, from its type information (generated).\n"
           "// Errors reject with a TarvoError that carries the host's message.\n\n"
           "export interface TimeRecord {\n"
           "  year: number; month: number; dayOfWeek: number; day: number;\n"
           "  hour: number; minute: number; second: number; milliseconds: number;\n"
           "}\n\n"
           "export declare class TarvoError extends Error {}\n\n"
           "export interface BrowserAudio {\n"
           "  /** Makes the audio context and its worklets; call it in a user gesture. */\n"
           "  start(): Promise<void>;\n"
           "  /** Each render quantum the page played (8000 Hz samples) and the context's time. "
           "*/\n"
           "  onPlayed(callback: (samples: Float32Array, contextTime: number) => void): () => "
           "void;\n"
           "  /** Each 20 ms of the microphone sent, 16-bit samples at 8000 Hz. */\n"
           "  onMicrophone(callback: (samples: Int16Array) => void): () => void;\n"
           "  startMicrophone(): Promise<void>;\n"
           "  stopMicrophone(): void;\n"
           "  readonly stats: { underruns: number; dropped: number; buffered: number; received: "
           "number; sent: number };\n"
           "}\n"
           "\n"
           "export interface ConnectOptions {\n"
           "  /** Where the control plays and captures: \"local\" (this machine's devices) or\n"
           "   *  \"browser\" (this page, through AudioWorklets: control.audio). */\n"
           "  audio?: \"local\" | \"browser\";\n"
           "}\n\n"
           "export interface TarvoEvents {\n";
    // These lines become the first entries of TarvoEvents, which the literal above leaves open.
    for (const MemberInfo& event : HQMAudioEventsTypeInfo().Members()) {
        out << "  " << event.name << ": (" << Parameters(event) << ") => void;\n";
    }
    // The five events added here are not in the type information. They share the interface with
    // the generated ones because on() takes its event names and callback types from the keys of
    // TarvoEvents.
    out << "  messageBox: (text: string, caption: string) => void;\n"
           "  dialog: (name: string) => void;\n"
           "  debug: (text: string) => void;\n"
           "  error: (message: string) => void;\n"
           "  close: (code: number, reason: string) => void;\n"
           "}\n\n"
           "export interface TarvoControl {\n"
           "  get(name: string): Promise<unknown>;\n"
           "  set(name: string, value: unknown): Promise<null>;\n"
           "  post(message: number): Promise<null>;\n"
           "  call(name: string, ...args: unknown[]): Promise<unknown>;\n"
           "  on<E extends keyof TarvoEvents>(event: E, callback: TarvoEvents[E]): () => void;\n"
           "  close(): Promise<void>;\n"
           "  /** The bridge's look at an HQM server's greeting (why a link failed). */\n"
           "  probe(host: string, port: number): Promise<{ kind: \"old server\" | \"too many "
           "users\" |\n"
           "    \"cannot connect\" | \"no greeting\" | \"greeting accepted\"; text: string }>;\n"
           "  /** With {audio: \"browser\"}: the page's speaker and microphone (tarvo_audio.js). "
           "*/\n"
           "  audio?: BrowserAudio;\n";
    // The branches go from special to general. A method with out-values has to be caught before
    // the last branch, which would declare its raw address parameters.
    for (const MemberInfo& member : HQMAudioTypeInfo().Members()) {
        if (member.kind == MemberKind::Property) {
            // One declaration has to cover reading and assigning, hence the union: for a VT_I4
            // property it is "Promise<number> | number", so both awaiting the property and
            // assigning 5 to it compile.
            out << "  /** Reading gives a promise of the value; assigning sets it. */\n"
                << "  " << member.name << ": Promise<" << TypeScriptType(member.type) << "> | "
                << TypeScriptType(member.type) << ";\n";
        } else if (const char* outValues = OutValues(member)) {
            // The parentheses stay empty because the page passes no addresses; the values come
            // back in the object that OutValues describes.
            out << "  /** Answers with the values the control wrote. */\n"
                << "  " << member.name << "(): Promise<" << outValues << ">;\n";
        } else if (member.dispid == DISPID_ReleaseData) {
            // Declared by hand: the page passes a number as the handle, whatever type the type
            // information gives the parameter.
            out << "  " << member.name << "(handle: number): Promise<null>;\n";
        } else {
            out << "  " << member.name << "(" << Parameters(member) << "): Promise<"
                << TypeScriptType(member.type) << ">;\n";
        }
    }
    out << "}\n\n"
           "export declare const Tarvo: {\n"
           "  /** The names of the control's members. */\n"
           "  readonly members: string[];\n"
           "  /** url: ws://127.0.0.1:8630/control (omitted on a page the bridge serves);\n"
           "   *  token: this run's token (omitted: the page address's #token=). */\n"
           "  connect(url?: string | null, token?: string | null,\n"
           "          options?: ConnectOptions): Promise<TarvoControl>;\n"
           "};\n";
}

}  // namespace

// The exit code tells the build what happened: 2 for a wrong call, 1 when a file could not be
// written, 0 otherwise.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvo_member_table OUT_DIR\n");
        return 2;
    }
    // The folder has to exist already, since opening an output stream creates a file but no
    // directories.
    const std::string folder = argv[1];
    std::ofstream members(folder + "/tarvo_members.js");
    // JSON text is also a valid JavaScript expression, so the dumped array can stand directly
    // behind "export const". The argument 1 indents by one space and puts the entries on lines of
    // their own.
    members << "// The control's members and events, from its type information (generated).\n"
            << "export const members = " << Table(HQMAudioTypeInfo()).dump(1) << ";\n"
            << "export const events = " << Table(HQMAudioEventsTypeInfo()).dump(1) << ";\n";
    std::ofstream declarations(folder + "/tarvo.d.ts");
    WriteDeclarations(declarations);
    // A stream that failed stays failed, so one test here also catches a file that could not be
    // opened.
    return members && declarations ? 0 : 1;
}
