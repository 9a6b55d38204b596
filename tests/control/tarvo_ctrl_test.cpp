/*
 * Drives a CTarvoCtrl through a ControlFixture and checks what it keeps: return values, public
 * fields and the signalled state of its Win32 event handles. No test starts a server, so the HQM
 * requests are judged by what they leave in hqmLink, and the recording queries run on a reply that
 * PlayReply builds by hand. Every test makes its own fixture, so settings and pending requests do
 * not carry over. The exception is the TARVO_HQM_ACCESS environment variable, which belongs to the
 * process and has to be cleared by the test that sets it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "control_fixture.h"
#include "platform/window/window.h"

namespace {

TEST(TarvoCtrl, StartsWithItsInitialValues) {
    ControlFixture fixture;
    const CTarvoCtrl& c = *fixture.control;
    EXPECT_EQ(c.serverVersion.load(), 6100);
    EXPECT_EQ(c.compressType, 5);
    EXPECT_FALSE(c.saveEnabled);
    EXPECT_EQ(c.talkbackLink.socket.load(), INVALID_SOCKET);
    EXPECT_EQ(c.hqmLink.commandSocket.load(), INVALID_SOCKET);
    EXPECT_EQ(c.hqmLink.dataSocket.load(), INVALID_SOCKET);
    EXPECT_EQ(c.talkbackLink.thread, nullptr);
    EXPECT_EQ(c.hqmLink.commandThread, nullptr);
    EXPECT_EQ(c.hqmLink.dataThread, nullptr);
    EXPECT_EQ(c.writerThread, nullptr);
    EXPECT_FALSE(c.talkbackLink.running.load());
    EXPECT_FALSE(c.hqmLink.running.load());
    EXPECT_EQ(c.talkbackLink.compressType, 1);
    EXPECT_EQ(c.talkbackLink.blockSize, 0);
    EXPECT_EQ(c.talkbackLink.userCount, 0);
    EXPECT_EQ(c.talkbackStopRequested, 0);
    EXPECT_EQ(c.stopRequested, 0);
    EXPECT_EQ(c.loginUserCount, 0);
    EXPECT_EQ(c.hqmLink.recordingCount, 0);
    EXPECT_TRUE(c.hqmLink.recordingList.empty());
    EXPECT_FALSE(c.writeFinished.load());
    EXPECT_FALSE(c.teardownDone);
    EXPECT_TRUE(c.socketLayerStarted);
    EXPECT_EQ(c.oneWayMeter.bytes + c.twoWayMeter.bytes, 0);
    EXPECT_EQ(c.oneWayMeter.lastTick + c.twoWayMeter.lastTick, 0u);
    EXPECT_FALSE(c.oneWayActive);
    EXPECT_EQ(c.hqmAccess, 7000);
    // Has to be at least as long as the longest field compared below, because memcmp reads sizeof
    // that field from both sides.
    const BYTE zeros[80] = {};
    EXPECT_EQ(c.hqmLink.greeting.serverVersion, 0);
    EXPECT_EQ(c.hqmLink.greeting.userCount, 0);
    EXPECT_EQ(c.hqmLink.greeting.linkName[0], 0);
    EXPECT_EQ(std::memcmp(c.talkbackLink.greeting, zeros, sizeof c.talkbackLink.greeting), 0);
    EXPECT_EQ(std::memcmp(c.talkbackLink.info, zeros, sizeof c.talkbackLink.info), 0);
    EXPECT_EQ(std::memcmp(c.hqmLink.playDate, zeros, sizeof c.hqmLink.playDate), 0);
    EXPECT_TRUE(c.hqmLink.syncTimeText.empty());
    // ASSERT ends the test here on a null handle, before the waits below use it.
    ASSERT_NE(c.hqmLink.stopSignal, nullptr);
    // A zero timeout polls without blocking: WAIT_TIMEOUT means that the event is not signalled.
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.stopSignal.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.playSignal.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.syncSignal.get(), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(IsWindow(c.GetSafeHwnd()));
}

TEST(TarvoCtrl, PropertiesReadBackAndMarkTheControlModified) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    using Get = std::string (CTarvoCtrl::*)();
    using Set = void (CTarvoCtrl::*)(const char*);
    // Getter and setter are paired as member pointers so that the same checks run over every row;
    // a new string property needs only a row here.
    const std::vector<std::pair<Get, Set>> properties = {
        {&CTarvoCtrl::GetIPAddress, &CTarvoCtrl::SetIPAddress},
        {&CTarvoCtrl::GetUserName, &CTarvoCtrl::SetUserName},
        {&CTarvoCtrl::GetPasswd, &CTarvoCtrl::SetPasswd},
        {&CTarvoCtrl::GetCmdPort, &CTarvoCtrl::SetCmdPort},
        {&CTarvoCtrl::GetdataPort, &CTarvoCtrl::SetdataPort},
    };
    for (const auto& [get, set] : properties) {
        EXPECT_EQ((c.*get)(), "");
    }
    // Has to come before the setters run; it shows that reading alone leaves the modified flag
    // clear.
    EXPECT_FALSE(c.IsModified());
    int n = 0;
    // The values differ, "value 0" to "value 4", so a setter that stored into another property's
    // string would show up in the read-back loop.
    for (const auto& [get, set] : properties) {
        (c.*set)(("value " + std::to_string(n++)).c_str());
    }
    EXPECT_TRUE(c.IsModified());
    // The counter restarts because the read-back walks the table in the same order as the writes.
    n = 0;
    for (const auto& [get, set] : properties) {
        EXPECT_EQ((c.*get)(), "value " + std::to_string(n++));
    }
    // A null pointer clears the property: "value 0" becomes an empty string.
    c.SetIPAddress(nullptr);
    EXPECT_EQ(c.GetIPAddress(), "");
    // Nothing else reads them: the HQM link keeps its own arguments.
    EXPECT_EQ(c.hqmLink.address, "");
}

TEST(TarvoCtrl, EmptyMethodsKeepTheirFixedResults) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    // The process id keeps test processes that run at the same time out of each other's directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tarvo-ctrl-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string avi = (dir / "merge.avi").string();

    EXPECT_FALSE(c.AudioPlay("1.2.3.4", "u", "p", "5000", "5001", "1"));
    EXPECT_FALSE(c.AudioPlay(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(c.ConnectToAudioServer("1.2.3.4", "u", "p", "5001", "5000"));
    EXPECT_EQ(c.SetQHMAudio(1, 2, "a", "b"), 0);
    EXPECT_TRUE(c.MergeAudioVideoToAVIFile(avi.c_str()));
    EXPECT_FALSE(std::filesystem::exists(avi));
    // The merge reports success yet leaves nothing behind, neither the named file nor one under
    // another name.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    c.AudioRec();
    EXPECT_EQ(c.ResetDataRate(), 0.0f);
    std::filesystem::remove_all(dir);
}

TEST(TarvoCtrl, SettingsAreStoredAsGiven) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    // The result is 0 whatever the version, and a negative number is stored without clamping.
    EXPECT_EQ(c.SetSVRVer(-5), 0);
    EXPECT_EQ(c.serverVersion.load(), -5);
    EXPECT_EQ(c.SetSVRVer(7000), 0);
    EXPECT_EQ(c.serverVersion.load(), 7000);
    c.SetAudioCompressType(-1);
    EXPECT_EQ(c.compressType, -1);
    c.SetAudioSave(TRUE);
    EXPECT_TRUE(c.saveEnabled);
    // The primary engine never has an output buffer to set a volume on.
    EXPECT_FALSE(c.SetAudioPlayVolume(0));
}

TEST(TarvoCtrl, HQMPlayStoresItsRequestWithinTheWireFields) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    // 6999 does not match the access constant 7000, so the request is refused before it signals
    // playSignal or touches the stored fields.
    EXPECT_EQ(c.HQMPlay("20240229", "000000000", "235959999000", 3, 2, 6999), -1);
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.playSignal.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(c.hqmLink.playDate[0], 0);

    // Over-long texts are cut, not refused: the date keeps 8 characters, the start time 9 of its
    // 13 and the end time 12 of its 16. Camera and index are stored unchecked.
    EXPECT_EQ(c.HQMPlay("20240229-and-more", "0123456789ABC", "0123456789ABCDEF", -2, 9, 7000), 0);
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.playSignal.get(), 0), WAIT_OBJECT_0);
    EXPECT_STREQ(c.hqmLink.playDate, "20240229");
    EXPECT_STREQ(c.hqmLink.playStartTime, "012345678");
    EXPECT_STREQ(c.hqmLink.playEndTime, "0123456789AB");
    EXPECT_EQ(c.hqmLink.playCamera, -2);
    EXPECT_EQ(c.hqmLink.playIndex, 9);

    // Null texts are accepted and overwrite the earlier request, so the date goes from "20240229"
    // to empty.
    EXPECT_EQ(c.HQMPlay(nullptr, nullptr, nullptr, 0, 0, 7000), 0);
    EXPECT_STREQ(c.hqmLink.playDate, "");
    EXPECT_TRUE(c.SyncTime("20240229235959"));
    EXPECT_EQ(c.hqmLink.syncTimeText, "20240229235959");
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.syncSignal.get(), 0), WAIT_OBJECT_0);

    // Both pending requests are dropped by a disconnect.
    EXPECT_EQ(c.HQMDisconnect(), 0);
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.playSignal.get(), 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(c.hqmLink.syncSignal.get(), 0), WAIT_TIMEOUT);
}

TEST(TarvoCtrl, AccessConstantComesFromTheSetting) {
    // Set before the fixture is built, so that the new control starts with it.
    setenv("TARVO_HQM_ACCESS", "1234", 1);
    {
        ControlFixture fixture;
        EXPECT_EQ(fixture.control->HQMPlay("d", "s", "e", 1, 0, 7000), -1);
        // The setting replaces the default: 7000 is refused just above and only 1234 gets through.
        EXPECT_EQ(fixture.control->HQMPlay("d", "s", "e", 1, 0, 1234), 0);
    }
    // Digits followed by a letter are not read as 12; the whole text is rejected and the default
    // 7000 stays.
    setenv("TARVO_HQM_ACCESS", "12x", 1);
    {
        ControlFixture fixture;
        EXPECT_EQ(fixture.control->hqmAccess, 7000);
    }
    // Left set, the variable would reach controls built by later tests, which expect 7000.
    unsetenv("TARVO_HQM_ACCESS");
}

// A play reply of `count` entries whose texts are "S<i>" and "E<i>".
std::vector<BYTE> PlayReply(int count) {
    // One 704-byte header block comes before the entries, so entry i begins at 704 * (i + 1). Its
    // start time lies 4 bytes in (708 for entry 0) and its end time 21 bytes in (725). The zero
    // fill terminates both texts.
    std::vector<BYTE> reply(704 * (count + 1), 0);
    for (int i = 0; i < count; ++i) {
        const std::string start = "S" + std::to_string(i);
        const std::string end = "E" + std::to_string(i);
        std::memcpy(&reply[708 + 704 * i], start.data(), start.size());
        std::memcpy(&reply[725 + 704 * i], end.data(), end.size());
    }
    return reply;
}

TEST(TarvoCtrl, RecordingQueriesReadTheStoredList) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    EXPECT_EQ(c.GetHQMAudioCount(), 0);
    EXPECT_EQ(c.GetHQMAudioStartTime(0), "");
    c.hqmLink.recordingList = PlayReply(3);
    c.hqmLink.recordingCount = 3;
    EXPECT_EQ(c.GetHQMAudioCount(), 3);
    EXPECT_EQ(c.GetHQMAudioStartTime(0), "S0");
    EXPECT_EQ(c.GetHQMAudioEndTime(2), "E2");
    // Indexes just outside 0 to 2 give an empty string on either side.
    EXPECT_EQ(c.GetHQMAudioStartTime(-1), "");
    EXPECT_EQ(c.GetHQMAudioEndTime(3), "");

    // A start time that fills its 17 bytes runs on into the end time.
    std::memset(&c.hqmLink.recordingList[708], '1', 17);
    // The 17 bytes from 708 reach up to 725, where "E0" begins, so no NUL separates the two texts.
    EXPECT_EQ(c.GetHQMAudioStartTime(0), "11111111111111111E0");
    // A count larger than the list holds never reads beyond it.
    c.hqmLink.recordingCount = 50;
    // Index 10 is within the count of 50, but its text would begin at 708 + 7040 = 7748, past the
    // 2816 bytes held.
    EXPECT_EQ(c.GetHQMAudioStartTime(10), "");
    std::vector<BYTE> tail(709, 'x');  // a text that runs to the end without a NUL
    c.hqmLink.recordingList = tail;
    // Offset 708 is the last of the 709 bytes, so the text stops after one character.
    EXPECT_EQ(c.GetHQMAudioStartTime(0), "x");

    EXPECT_EQ(c.HQMDisconnect(), 0);
    EXPECT_EQ(c.GetHQMAudioCount(), 50);  // the count outlives the list
    // Index 0 is still below the count, so the empty result comes from the list being gone.
    EXPECT_EQ(c.GetHQMAudioStartTime(0), "");
    EXPECT_EQ(c.GetHQMAudioTime(), "0");  // nothing played yet
}

TEST(TarvoCtrl, PlayingTimeQueriesBeforeAnythingPlayed) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    SYSTEMTIME start{};
    SYSTEMTIME end{};
    // A nonzero year beforehand makes the check fail if the query writes nothing.
    start.wYear = 99;
    end.wYear = 99;
    c.GetAudioPlayingTime(&start, &end);
    EXPECT_EQ(start.wYear, 0);
    EXPECT_EQ(end.wYear, 0);
    c.GetAudioPlayingTime(nullptr, nullptr);

    BYTE area[4] = {1, 2, 3, 4};
    DWORD size = 77;
    c.GetAudioInfo(area, &size, &start, &end);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(area[0], 1);  // saving is off: the area is left as it was
    c.SetAudioSave(TRUE);
    size = 77;
    // Null time pointers are accepted, and with saving on the size is still overwritten with 0.
    c.GetAudioInfo(area, &size, nullptr, nullptr);
    EXPECT_EQ(size, 0u);  // the engine hands out nothing
    EXPECT_EQ(area[3], 4);

    // No address the host gives is freed: the control hands out no block.
    HGLOBAL block = GlobalAlloc(GMEM_ZEROINIT, 8);
    c.ReleaseData(static_cast<SHORT*>(block));
    // The block still has its size, so it is still allocated and the test has to free it itself.
    EXPECT_EQ(GlobalSize(block), 8u);
    GlobalFree(block);
    // This address comes from no allocation, so the call has to return without using it as a
    // block.
    c.ReleaseData(reinterpret_cast<SHORT*>(uintptr_t{0x1234}));
    c.ReleaseData(nullptr);
}

TEST(TarvoCtrl, AboutBoxShowsTheAboutDialog) {
    ControlFixture fixture;
    fixture.control->AboutBox();
    // Comparing the whole list also rules out a second dialog or message.
    EXPECT_EQ(fixture.presenter.shown, std::vector<std::string>{"dialog:about"});
}

TEST(TarvoCtrl, TalkbackStartTakesTheServerFromTheProperties) {
    ControlFixture fixture;
    CTarvoCtrl& c = *fixture.control;
    c.SetIPAddress("127.0.0.1");
    c.SetdataPort("5001");
    // Both properties have to be set by now, as the notification copies them into talkbackLink;
    // serverPort comes from the data port, not the command port.
    fixture.Notify(106);
    EXPECT_EQ(c.talkbackLink.serverAddress, "127.0.0.1");
    EXPECT_EQ(c.talkbackLink.serverPort, "5001");
}

}  // namespace
