// The update controller driven through begin and query instructions: its url
// loop and final statuses, failures it does not expect, begins that arrive
// together, and its install phase with a real installer in the download
// cache (an update cleans the machine's cache: all cases run machine-wide).

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "autoupdate/download_cache.h"
#include "base/exception.h"
#include "base/file_info.h"
#include "base/text.h"
#include "base/unique_any.h"
#include "installer_fixtures.h"
#include "instruction_helpers.h"
#include "support/event_capture.h"
#include "support/host_command.h"
#include "support/nginx_server.h"

using Testing::Dispatch;
using Testing::kQuery;

namespace {

class WorkerController : public Testing::UpdateProcessTest {};

const wchar_t kFirst[] = L"http://kx:secret@127.0.0.1:9/first.exe";
const wchar_t kSecond[] = L"http://127.0.0.1:9/second.exe";
const std::wstring kTwoUrlBegin = LR"({"id":"beginAutoUpdate","data":{"urls":[")" + std::wstring(kFirst) + LR"(",")" +
                                  kSecond + LR"("],"hash":"","args":""}})";

// Each download the controller began: its url and cache file name.
std::mutex triedLock;
std::vector<std::pair<std::wstring, std::wstring>> tried;
std::vector<std::pair<std::wstring, std::wstring>> Tried() {
    std::lock_guard<std::mutex> lock(triedLock);
    return tried;
}
bool Record(const std::wstring& url, const std::wstring& path) {
    std::lock_guard<std::mutex> lock(triedLock);
    tried.emplace_back(url, path.substr(path.rfind(L'\\') + 1));
    std::ofstream partial(path.c_str());  // as a download that stopped leaves
    return false;  // the real download goes on
}
// Records the step and stands in for a download whose file is gone before it is checked.
bool RecordAndVanish(const std::wstring& url, const std::wstring& path) {
    Record(url, path);
    return DeleteFileW(path.c_str()) != FALSE;
}
// Records the step, then fails it with something other than an update error.
template <bool kStandard>
bool RecordAndThrow(const std::wstring& url, const std::wstring& path) {
    Record(url, path);
    if (kStandard) throw std::runtime_error("FileSource: cannot open file for reading");
    throw 42;
}

std::wstring FailedReply(std::wstring message) {
    // The system's texts end in a line break, which JSON escapes.
    for (size_t at = message.find_first_of(L"\r\n"); at != std::wstring::npos; at = message.find_first_of(L"\r\n", at)) {
        message.replace(at, 1, message[at] == L'\r' ? L"\\r" : L"\\n");
    }
    return LR"({"data":{"status":3,"errorMessage":")" + message + L"\"}}";
}

class WorkerUpdate : public Testing::UpdateProcessTest {};

}  // namespace

// Only a step failure moves on to the next url; any other failure ends the
// update with its own text. A later begin starts nothing and gets the final
// state. Without a hash each url's own hash names its cache file, so no url
// resumes another's partial file; a real download removes all others.
TEST_F(WorkerController, UrlsAreTriedInOrderAndEveryEndIsAFinalFailedStatus) {
    const std::wstring hashed = LR"({"id":"beginAutoUpdate","data":{"urls":[")" + std::wstring(kFirst) +
                                LR"("],"hash":"abcDEF","args":""}})";
    // Valid but too deep for a recursive parser; the nested entry is no url.
    const std::wstring deep = LR"({"id":"beginAutoUpdate","data":{"hash":"","args":"","urls":[)" +
                              std::wstring(32000, L'[') + std::wstring(32000, L']') + L"]}}";
    const struct {
        std::wstring begin;
        UpdateTesting::StepHook hook;
        std::vector<std::wstring> urls;
        std::wstring reply;
    } cases[] = {
        {kTwoUrlBegin, &Record, {kFirst, kSecond}, FailedReply(L"Failed to connect to url")},
        {hashed, &Record, {kFirst}, FailedReply(L"Failed to connect to url")},
        {LR"({"id":"beginAutoUpdate"})", &Record, {}, FailedReply(L"No download url was provided")},
        {deep, &Record, {}, FailedReply(L"No download url was provided")},
        {kTwoUrlBegin, &RecordAndVanish, {kFirst, kSecond},
         FailedReply(ToWide(AutoUpdateException("Failed to open the download", ERROR_FILE_NOT_FOUND).what()))},
        {kTwoUrlBegin, &RecordAndThrow<true>, {kFirst}, FailedReply(L"FileSource: cannot open file for reading")},
        {kTwoUrlBegin, &RecordAndThrow<false>, {kFirst}, FailedReply(L"Update failed with an unknown error")},
    };
    const DownloadCache cache;
    std::ofstream((cache.Folder() + L"0BAD.exe").c_str());  // left by an earlier update
    for (const auto& c : cases) {
        SCOPED_TRACE(ToNarrow(c.begin.substr(0, 200)));
        UpdateTesting::ResetController();
        tried.clear();
        UpdateTesting::SetDownloadHook(c.hook);
        Testing::EventCapture capture;
        ASSERT_EQ(Dispatch(c.begin).text, LR"({"data":{"status":0}})");
        ASSERT_TRUE(Testing::WaitForUpdateTask());
        EXPECT_EQ(capture.Count(L"secret"), 0u);
        EXPECT_EQ(Dispatch(kQuery).text, c.reply);
        EXPECT_EQ(Dispatch(kTwoUrlBegin).text, c.reply);
        const auto attempts = Tried();
        ASSERT_EQ(attempts.size(), c.urls.size());
        for (size_t i = 0; i < attempts.size(); ++i) {
            EXPECT_EQ(attempts[i].first, c.urls[i]);
            // The hash as given, or the url's own: 64 hexadecimal digits.
            const std::wstring& name = attempts[i].second;
            EXPECT_TRUE(c.begin == hashed ? name == L"abcDEF.exe" : name.size() == 68u) << ToNarrow(name);
            EXPECT_TRUE(i == 0 || name != attempts[i - 1].second);
        }
        const auto left = Testing::ProgramsInCache(cache.Folder());
        EXPECT_LE(left.size(), 1u);  // one partial file at most
        for (const std::wstring& name : left) DeleteFileW((cache.Folder() + name).c_str());
    }
}

TEST_F(WorkerController, BeginsArrivingTogetherStartExactlyOneTask) {
    UpdateTesting::SetDownloadHook(&Record);
    for (int round = 0; round < 5; ++round) {
        UpdateTesting::ResetController();
        tried.clear();
        constexpr int kThreads = 32;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::wstring> replies(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                replies[t] = Dispatch(t % 4 == 3 ? std::wstring(kQuery) : kTwoUrlBegin).text;
            });
        }
        while (ready.load() < kThreads) std::this_thread::yield();
        go = true;
        for (auto& thread : threads) thread.join();
        ASSERT_TRUE(Testing::WaitForUpdateTask());
        // One task walked the url list once.
        EXPECT_EQ(Tried().size(), 2u);
        for (const auto& attempt : Tried()) DeleteFileW((DownloadCache().Folder() + attempt.second).c_str());
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(t % 4 == 3 || replies[t].rfind(LR"({"data":{"status":)", 0) == 0) << ToNarrow(replies[t]);
        }
    }
}

// A resumed download that fails validation is fetched once more from its
// first byte: here the server put the rest of the file in the wrong place.
TEST_F(WorkerUpdate, ResumedDownloadThatFailsValidationIsFetchedAgainFromTheStart) {
    Testing::FaultServer server;
    Testing::ScratchFolder scratch;
    const std::wstring hash = Testing::HostSha256(scratch.WriteFile(L"full", Testing::PayloadBytes(300000)));
    const std::wstring path = DownloadCache().Folder() + hash + L".exe";
    ASSERT_TRUE(CopyFileW(scratch.WriteFile(L"partial", Testing::PayloadBytes(1000)).c_str(), path.c_str(), FALSE));
    Dispatch(LR"({"id":"beginAutoUpdate","data":{"urls":[")" + server.Url(L"/range-from-zero/300000/asked") +
             LR"("],"hash":")" + hash + LR"(","args":""}})");
    ASSERT_TRUE(Testing::WaitForUpdateTask());
    EXPECT_EQ(server.Ranges(), (std::vector<std::string>{"", "bytes=1000-299999", ""}));
    // The fresh copy passed validation; installing what is no program failed.
    EXPECT_EQ(Dispatch(kQuery).text.find(L"Sha256"), std::wstring::npos);
    DeleteFileW(path.c_str());
}

TEST_F(WorkerUpdate, OnlyAcceptedExitCodesEndInCompletedWithACleanCache) {
    const std::wstring hash = Testing::HostSha256(Testing::InstallerFixture(L"test_installer.exe"));
    const std::wstring wrongHash(64, L'0');
    // Stands in for the server: every download yields the test installer.
    UpdateTesting::SetDownloadHook([](const std::wstring&, const std::wstring& path) {
        return CopyFileW(Testing::InstallerFixture(L"test_installer.exe").c_str(), path.c_str(), FALSE) != FALSE;
    });
    // Nothing may change or move the installer once it is validated.
    static std::atomic<bool> changed{false};
    UpdateTesting::SetValidatedHook([](const std::wstring& path) {
        const Base::UniqueFileHandle writer(
            CreateFileW(path.c_str(), GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr));
        changed = changed || writer || MoveFileExW(path.c_str(), (path + L".aside").c_str(), 0);
    });
    const DownloadCache cache;
    // The installer runs in the cache folder: its record lands there.
    const std::wstring record = cache.Folder() + L"record.txt";
    struct Case {
        const wchar_t* args;
        const wchar_t* waitMs;
        const std::wstring& hash;
        bool downgrade;
        std::string error;  // empty: Completed
    };
    const Case cases[] = {
        {L"--exit-code=1641", nullptr, hash, false, ""},
        {L"--exit-code=0", nullptr, hash, true, ""},
        {L"--exit-code=1603", nullptr, hash, false, AutoUpdateException("Installation failed.", 1603).what()},
        {L"--sleep-ms=60000", L"300", hash, false, AutoUpdateException("Installation failed.", 259).what()},
        {L"--exit-code=0", nullptr, wrongHash, false,
         "Binary failed Sha256 validation. Hash [" + ToNarrow(wrongHash) + "] does not match computed hash [" +
             ToNarrow(hash) + "]."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ToNarrow(c.args) << (c.downgrade ? " downgrade" : ""));
        const std::wstring args = std::wstring(c.args) + L" --record=record.txt";
        SetEnvironmentVariableW(L"KX_INSTALLER_WAIT_MS", c.waitMs);
        UpdateTesting::ResetController();
        Testing::EventCapture capture;
        ASSERT_TRUE(Dispatch(LR"({"id":"beginAutoUpdate","data":{"urls":["http://127.0.0.1:9/setup.exe"],"hash":")" +
                             c.hash + LR"(","args":")" + args + LR"(","downgrade":)" +
                             (c.downgrade ? L"true" : L"false") + L"}}")
                        .present);
        ASSERT_TRUE(Testing::WaitForUpdateTask());
        const UpdateResponse progress = [] {
            std::lock_guard<std::mutex> lock(controllerLock);
            return currentController.load()->ProgressLocked();
        }();
        EXPECT_EQ(progress.status, c.error.empty() ? Completed : Failed);
        EXPECT_EQ(ToNarrow(progress.errorMessage), c.error);

        const std::wstring installer = cache.Folder() + c.hash + L".exe";
        // An installer that outlived the wait may not have written its record yet.
        const bool ran = &c.hash == &hash;
        Testing::WaitUntil([&] { return !Testing::ReadInstallerRecord(record).empty(); }, ran ? 30000 : 0);
        const auto runs = Testing::ReadInstallerRecord(record);
        for (const Testing::InstallerRun& run : runs) {
            const Base::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, run.pid));
            if (process && TerminateProcess(process.Get(), 0)) WaitForSingleObject(process.Get(), 10000);
        }
        ASSERT_EQ(runs.size(), ran ? 1u : 0u);
        if (!runs.empty()) {
            EXPECT_EQ(runs[0].commandLine, installer + L" /quiet /norestart " + args);
            EXPECT_EQ(runs[0].folder + L"\\", cache.Folder());
        }
        // Validation deletes a bad download; a failed install keeps it.
        EXPECT_EQ(FileExists(installer), ran && !c.error.empty());
        // A downgrade uninstalls first; the trace is where the order shows.
        const auto messages = capture.Messages();
        const auto position = [&](const wchar_t* text) { return std::find(messages.begin(), messages.end(), text); };
        EXPECT_EQ(position(L"Beginning uninstall") < position(L"Beginning install"), c.downgrade);
        EXPECT_FALSE(changed);
        DeleteFileW(installer.c_str());
        DeleteFileW(record.c_str());
    }
}
