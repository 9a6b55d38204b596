// The dispatch interface _DHQMAudio: every property and method with its DISPID, parameter
// and result types, in one table that type information and Invoke share.

#include "control/tarvo_ctrl.h"
#include "platform/com/dispatch_thunk.h"
#include "resources/type_library.h"

namespace {

using C = CTarvoCtrl;
using B = COleControl;

// Methods whose parameters carry raw addresses (of time records, a data area, a count).
constexpr VARTYPE VT_OBJECT_ADDRESS = VT_DISPATCH;
// Used for GetAudioInfo's lpData alone, where the caller passes the address of a variable that is
// to receive the data's address. The time records use the plain form above, and dwSize has VT_I4 |
// VT_BYREF because it refers to a number. VT_BYREF is a flag added to the base type, so the two
// constants are different types to code that compares them: with COM's usual values, 9 | 0x4000 =
// 0x4009.
constexpr VARTYPE VT_OBJECT_ADDRESS_REF = VT_DISPATCH | VT_BYREF;

// Builds the whole table anew on each call and returns it by value; HQMAudioTypeInfo calls it once
// and keeps the result. The methods are template arguments, so a row naming a method that
// CTarvoCtrl lacks stops the build. The DISPID and the name string are ordinary arguments next to
// it, and the compiler does not compare them with the method: a row copied from another and only
// half changed can still compile. Check all three when adding a row.
std::vector<MemberInfo> Members() {
    // A property row gives getter, setter, DISPID, name and value type. A method row gives the
    // method, DISPID, name, result type and then the parameters in the order the method takes
    // them; without a list it takes none, and VT_EMPTY as the result means it returns nothing.
    // Example: SetAudioSave(BOOL) has result VT_EMPTY and one VT_BOOL parameter. The names are
    // what a host asks for, so spellings such as StopWrtingAudioFile and SetQHMAudio are part of
    // the interface, and correcting one would break hosts that use it. The same holds for changing
    // a DISPID a host was built with.
    return {
        DispProperty<B, &C::GetIPAddress, &C::SetIPAddress>(DISPID_IPAddress, "IPAddress", VT_BSTR),
        DispProperty<B, &C::GetUserName, &C::SetUserName>(DISPID_UserName, "UserName", VT_BSTR),
        DispProperty<B, &C::GetPasswd, &C::SetPasswd>(DISPID_Passwd, "Passwd", VT_BSTR),
        DispProperty<B, &C::GetCmdPort, &C::SetCmdPort>(DISPID_CmdPort, "CmdPort", VT_BSTR),
        DispProperty<B, &C::GetdataPort, &C::SetdataPort>(DISPID_dataPort, "dataPort", VT_BSTR),
        DispMethod<B, &C::AudioStop>(DISPID_AudioStop, "AudioStop", VT_BOOL),
        DispMethod<B, &C::AudioPlay>(DISPID_AudioPlay, "AudioPlay", VT_BOOL,
                                     {{"czIPAddress", VT_BSTR},
                                      {"czUserName", VT_BSTR},
                                      {"czPasswd", VT_BSTR},
                                      {"czDataPort", VT_BSTR},
                                      {"czCmdPort", VT_BSTR},
                                      {"czCamNum", VT_BSTR}}),
        DispMethod<B, &C::AudioRec>(DISPID_AudioRec, "AudioRec", VT_EMPTY),
        DispMethod<B, &C::AudioRecStop>(DISPID_AudioRecStop, "AudioRecStop", VT_EMPTY),
        DispMethod<B, &C::ConnectToAudioServer>(DISPID_ConnectToAudioServer, "ConnectToAudioServer",
                                                VT_BOOL,
                                                {{"czIPAddress", VT_BSTR},
                                                 {"czUserName", VT_BSTR},
                                                 {"czPassword", VT_BSTR},
                                                 {"czCommandPort", VT_BSTR},
                                                 {"czDataPort", VT_BSTR}}),
        DispMethod<B, &C::SetAudioSave>(DISPID_SetAudioSave, "SetAudioSave", VT_EMPTY,
                                        {{"bSave", VT_BOOL}}),
        DispMethod<B, &C::SetAudioCompressType>(DISPID_SetAudioCompressType, "SetAudioCompressType",
                                                VT_EMPTY, {{"nType", VT_I2}}),
        DispMethod<B, &C::GetAudioPlayingTime>(
            DISPID_GetAudioPlayingTime, "GetAudioPlayingTime", VT_EMPTY,
            {{"tmStartTime", VT_OBJECT_ADDRESS}, {"tmEndTime", VT_OBJECT_ADDRESS}}),
        DispMethod<B, &C::GetAudioInfo>(DISPID_GetAudioInfo, "GetAudioInfo", VT_EMPTY,
                                        {{"lpData", VT_OBJECT_ADDRESS_REF},
                                         {"dwSize", VT_I4 | VT_BYREF},
                                         {"stStart", VT_OBJECT_ADDRESS},
                                         {"stEnd", VT_OBJECT_ADDRESS}}),
        DispMethod<B, &C::ReleaseData>(DISPID_ReleaseData, "ReleaseData", VT_EMPTY,
                                       {{"lpData", VT_I2 | VT_BYREF}}),
        DispMethod<B, &C::DisconnectToAudioSrv>(DISPID_DisconnectToAudioSrv, "DisconnectToAudioSrv",
                                                VT_BOOL),
        DispMethod<B, &C::WriteToAudioFile>(DISPID_WriteToAudioFile, "WriteToAudioFile", VT_BOOL,
                                            {{"czFileName", VT_BSTR}}),
        DispMethod<B, &C::MergeAudioVideoToAVIFile>(DISPID_MergeAudioVideoToAVIFile,
                                                    "MergeAudioVideoToAVIFile", VT_BOOL,
                                                    {{"czAVIFileName", VT_BSTR}}),
        DispMethod<B, &C::StopWrtingAudioFile>(DISPID_StopWrtingAudioFile, "StopWrtingAudioFile",
                                               VT_EMPTY),
        DispMethod<B, &C::SetAudioPlayVolume>(DISPID_SetAudioPlayVolume, "SetAudioPlayVolume",
                                              VT_BOOL, {{"nVolume", VT_I4}}),
        DispMethod<B, &C::GetOneWayDataRate>(DISPID_GetOneWayDataRate, "GetOneWayDataRate", VT_R4),
        DispMethod<B, &C::GetTwoWayDataRate>(DISPID_GetTwoWayDataRate, "GetTwoWayDataRate", VT_R4),
        DispMethod<B, &C::ResetDataRate>(DISPID_ResetDataRate, "ResetDataRate", VT_R4),
        DispMethod<B, &C::SetSVRVer>(DISPID_SetSVRVer, "SetSVRVer", VT_I4, {{"lSVR", VT_I4}}),
        DispMethod<B, &C::HQMDisconnect>(DISPID_HQMDisconnect, "HQMDisconnect", VT_I4),
        DispMethod<B, &C::HQMConnect>(DISPID_HQMConnect, "HQMConnect", VT_I4,
                                      {{"IPAddress", VT_BSTR},
                                       {"UserName", VT_BSTR},
                                       {"Passwd", VT_BSTR},
                                       {"dataPort", VT_I4}}),
        DispMethod<B, &C::SyncTime>(DISPID_SyncTime, "SyncTime", VT_BOOL, {{"Time", VT_BSTR}}),
        DispMethod<B, &C::GetHQMAudioCount>(DISPID_GetHQMAudioCount, "GetHQMAudioCount", VT_I4),
        DispMethod<B, &C::GetHQMAudioStartTime>(DISPID_GetHQMAudioStartTime, "GetHQMAudioStartTime",
                                                VT_BSTR, {{"iFileIndex", VT_I4}}),
        DispMethod<B, &C::GetHQMAudioEndTime>(DISPID_GetHQMAudioEndTime, "GetHQMAudioEndTime",
                                              VT_BSTR, {{"iFileIndex", VT_I4}}),
        DispMethod<B, &C::HQMPlay>(DISPID_HQMPlay, "HQMPlay", VT_I4,
                                   {{"Date", VT_BSTR},
                                    {"StartTime", VT_BSTR},
                                    {"EndTime", VT_BSTR},
                                    {"CamNum", VT_I2},
                                    {"Index", VT_I4},
                                    {"Reserve", VT_I4}}),
        DispMethod<B, &C::GetHQMAudioTime>(DISPID_GetHQMAudioTime, "GetHQMAudioTime", VT_BSTR),
        DispMethod<B, &C::SetQHMAudio>(DISPID_SetQHMAudio, "SetQHMAudio", VT_I4,
                                       {{"lReserve1", VT_I4},
                                        {"lReserver2", VT_I4},
                                        {"Reserver3", VT_BSTR},
                                        {"Reserver4", VT_BSTR}}),
        DispMethod<B, &C::SetHQMAudioVolume>(DISPID_SetHQMAudioVolume, "SetHQMAudioVolume", VT_BOOL,
                                             {{"nVolume", VT_I4}}),
        DispMethod<B, &C::WriteHQMAudioToFile>(DISPID_WriteHQMAudioToFile, "WriteHQMAudioToFile",
                                               VT_BOOL, {{"czFileName", VT_BSTR}}),
        DispMethod<B, &C::StopWritingHQMAudioFile>(DISPID_StopWritingHQMAudioFile,
                                                   "StopWritingHQMAudioFile", VT_EMPTY),
        DispMethod<B, &C::GetHQMAudioPlayingTime>(
            DISPID_GetHQMAudioPlayingTime, "GetHQMAudioPlayingTime", VT_EMPTY,
            {{"tmStartTime", VT_OBJECT_ADDRESS}, {"tmEndTime", VT_OBJECT_ADDRESS}}),
        DispMethod<B, &C::AboutBox>(DISPID_ABOUTBOX, "AboutBox", VT_EMPTY),
    };
}

}  // namespace

// The one way to reach the table from other files, since Members is local to this one. Every call
// returns the same object by reference: callers do not own it and may keep its address while the
// program runs, but must not delete it.
const CTypeInfo& HQMAudioTypeInfo() {
    // Built on the first call, and the language lets one thread build it while others that arrive
    // meanwhile wait. Building it then, and not at program start, also keeps it independent of the
    // order in which static objects of different files are set up. It is destroyed at exit, unlike
    // the block record in common/global_memory.cpp, so destructors of static objects that may run
    // later must not call this function.
    static const CTypeInfo info(kDispatchInterfaceName, kDispatchInterfaceHelp, Members());
    return info;
}
