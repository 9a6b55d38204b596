/*
 * Builds and takes down the control and answers its simpler interface calls. The constructor reads
 * the environment settings, hands the devices to the engines and starts the socket layer.
 * DestroyWindow or the destructor then runs StopAll; teardownDone keeps the destructor from
 * repeating it unless WorkRemains finds something. Reference counting and dispatch go to
 * COleControl, so both interface bases share one count.
 */
#include "control/tarvo_ctrl.h"

#include <cstdlib>
#include <string>

#include "platform/ui/presenter.h"
#include "resources/dialogs.h"

namespace {

// The access constant that HQMPlay's Reserve must equal: TARVO_HQM_ACCESS when it holds a
// decimal 32-bit number, else 7000.
LONG ReadAccessSetting() {
    const char* text = std::getenv("TARVO_HQM_ACCESS");
    // Without the test for an empty text, strtoll would convert nothing, stop at the terminator
    // and let 0 through as the constant.
    if (text == nullptr || *text == '\0') {
        return 7000;
    }
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // The whole text must be the number: "70x" leaves end on the x and gives 7000. A value too
    // long even for strtoll comes back as its largest or smallest result, which the range test
    // turns away.
    if (*end != '\0' || value < INT32_MIN || value > INT32_MAX) {
        return 7000;
    }
    return static_cast<LONG>(value);
}

// Building a std::string from a null pointer is undefined, so a null property value is stored as
// an empty text.
std::string TextOrEmpty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

CTarvoCtrl::CTarvoCtrl() {
    InitializeIIDs(&IID__DHQMAudio, &IID__DHQMAudioEvents);
    hqmAccess = ReadAccessSetting();
    SetOutputDevice(SoundDeviceChoiceFromEnvironment(SoundDirection::kOutput));
    SetCaptureDevice(SoundDeviceChoiceFromEnvironment(SoundDirection::kCapture));
    WSADATA socketData{};
    // When the socket layer cannot start, construction still completes with every member
    // set: each network operation of the control then fails cleanly (no socket can be
    // created), and stopping and destruction work as usual.
    socketLayerStarted = WSAStartup(MAKEWORD(1, 1), &socketData) == 0 ? TRUE : FALSE;
    stopSignal = std::make_unique<CEvent>(TRUE, FALSE);
    playSignal = std::make_unique<CEvent>(TRUE, FALSE);
    syncSignal = std::make_unique<CEvent>(TRUE, FALSE);
}

CTarvoCtrl::~CTarvoCtrl() {
    // Work started after an earlier StopAll (calls made once the window was gone) is stopped
    // here as well; a second StopAll finds nothing else to do.
    if (!teardownDone || WorkRemains()) {
        teardownDone = TRUE;
        StopAll();
    }
    stopSignal.reset();
    playSignal.reset();
    syncSignal.reset();
    // Follows StopAll, because the cleanup would end socket use under threads that were still
    // running.
    if (socketLayerStarted) {
        WSACleanup();
    }
}

// A thread slot counts while its pointer is set, even if the thread itself has already returned.
BOOL CTarvoCtrl::WorkRemains() const {
    return talkbackThread != nullptr || commandThread != nullptr || dataThread != nullptr ||
           writerThread != nullptr || talkbackSocket.load() != INVALID_SOCKET ||
           commandSocket.load() != INVALID_SOCKET || dataSocket.load() != INVALID_SOCKET;
}

// The address of the _DHQMAudio part can differ from that of the control, so the cast decides what
// the caller gets. Other interface IDs, and a null object, are left to the base class.
HRESULT CTarvoCtrl::QueryInterface(REFIID iid, void** object) {
    if (object != nullptr && iid == IID__DHQMAudio) {
        *object = static_cast<_DHQMAudio*>(this);
        AddRef();
        return S_OK;
    }
    return COleControl::QueryInterface(iid, object);
}

ULONG CTarvoCtrl::AddRef() {
    return COleControl::AddRef();
}

ULONG CTarvoCtrl::Release() {
    return COleControl::Release();
}

HRESULT CTarvoCtrl::GetTypeInfoCount(UINT* count) {
    return COleControl::GetTypeInfoCount(count);
}

HRESULT CTarvoCtrl::GetTypeInfo(UINT index, const CTypeInfo** info) {
    return COleControl::GetTypeInfo(index, info);
}

HRESULT CTarvoCtrl::GetIDsOfNames(const char* name, DISPID* dispid) {
    return COleControl::GetIDsOfNames(name, dispid);
}

HRESULT CTarvoCtrl::Invoke(DISPID dispid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           UINT* argError) {
    return COleControl::Invoke(dispid, flags, params, result, argError);
}

const CTypeInfo& CTarvoCtrl::GetDispatchTypeInfo() const {
    return HQMAudioTypeInfo();
}

BOOL CTarvoCtrl::DestroyWindow() {
    if (!teardownDone) {
        // Set before StopAll, so that a call arriving here again during the stop does not begin a
        // second one.
        teardownDone = TRUE;
        StopAll();
    }
    return COleControl::DestroyWindow();
}

// Posted rather than sent: a worker that waited for the handler could block forever against
// StopAll, which waits for the workers on the host's thread.
BOOL CTarvoCtrl::PostNotification(UINT code) {
    return PostMessage(code, 0, 0);
}

// The setters call this without comparing texts, so assigning the same value also marks the
// control as modified.
void CTarvoCtrl::OnPropertyChanged() {
    SetModifiedFlag(TRUE);
}

std::string CTarvoCtrl::GetIPAddress() {
    return ipAddressText;
}

void CTarvoCtrl::SetIPAddress(const char* value) {
    // OnStartTalkback hands this text and dataPortText to the talk-back link, so both must be set
    // before notification 106 is handled.
    ipAddressText = TextOrEmpty(value);
    OnPropertyChanged();
}

std::string CTarvoCtrl::GetUserName() {
    return userNameText;
}

void CTarvoCtrl::SetUserName(const char* value) {
    userNameText = TextOrEmpty(value);
    OnPropertyChanged();
}

std::string CTarvoCtrl::GetPasswd() {
    return passwordText;
}

void CTarvoCtrl::SetPasswd(const char* value) {
    passwordText = TextOrEmpty(value);
    OnPropertyChanged();
}

std::string CTarvoCtrl::GetCmdPort() {
    return cmdPortText;
}

void CTarvoCtrl::SetCmdPort(const char* value) {
    cmdPortText = TextOrEmpty(value);
    OnPropertyChanged();
}

std::string CTarvoCtrl::GetdataPort() {
    return dataPortText;
}

void CTarvoCtrl::SetdataPort(const char* value) {
    dataPortText = TextOrEmpty(value);
    OnPropertyChanged();
}

// This call and the others down to SetQHMAudio ignore their arguments and give fixed answers:
// FALSE for playing and connecting, TRUE for the merge, 0 for SetQHMAudio.
BOOL CTarvoCtrl::AudioPlay(const char*, const char*, const char*, const char*, const char*,
                           const char*) {
    return FALSE;
}

void CTarvoCtrl::AudioRec() {}

BOOL CTarvoCtrl::ConnectToAudioServer(const char*, const char*, const char*, const char*,
                                      const char*) {
    return FALSE;
}

BOOL CTarvoCtrl::MergeAudioVideoToAVIFile(const char*) {
    return TRUE;
}

LONG CTarvoCtrl::SetQHMAudio(LONG, LONG, const char*, const char*) {
    return 0;
}

void CTarvoCtrl::SetAudioCompressType(SHORT nType) {
    compressType = nType;
}

LONG CTarvoCtrl::SetSVRVer(LONG lSVR) {
    serverVersion = lSVR;
    return 0;
}

// Reaches primaryEngine alone; the volume of hqmEngine stays as it was.
BOOL CTarvoCtrl::SetAudioPlayVolume(LONG nVolume) {
    return primaryEngine.SetVolume(nVolume);
}

void CTarvoCtrl::AboutBox() {
    // The dialog table must hold this ID, since the lookup's result is dereferenced at once.
    ShowDialog(kAboutDialogName, DialogText(*FindDialogResource(IDD_ABOUTBOX_TARVO)));
}
