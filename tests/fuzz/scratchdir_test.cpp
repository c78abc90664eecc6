// The fuzz targets' scratch directory as the fuzz run and the host see it: below the directory the
// run hands over, never in /tmp, whichever way the target ends (a normal end removes it; the run
// removes what a time-out, a crash or a kill leaves).
#include "scratchdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

std::set<std::string> entriesOf(const fs::path& dir)
{
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

enum class End { Exit, QuickExit, Abort, Killed };

// In a child: the scratch directory is made below base (handed over, or the working directory)
// and a file written there, as a target writes its input; then the child ends as given. The
// directory's path, as the child had it.
std::string scratchOfChild(const fs::path& base, bool handedOver, End end)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (handedOver)
            setenv("ZUVO_FUZZ_SCRATCH", base.c_str(), 1);
        else if (unsetenv("ZUVO_FUZZ_SCRATCH") != 0 || chdir(base.c_str()) != 0)
            _exit(3);
        const std::string dir = fuzzscratch::directory();
        std::ofstream(dir + "/bp001.xml") << "<input/>";
        if (write(fds[1], dir.data(), dir.size()) != ssize_t(dir.size()))
            _exit(3);
        close(fds[1]);
        switch (end) {
        case End::Exit:
            exit(0);
        case End::QuickExit: // libFuzzer's end of a time-out or of the memory limit
            _exit(70);
        case End::Abort:
            abort();
        case End::Killed:
            raise(SIGKILL);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string dir;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        dir.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return dir;
}

} // namespace

TEST(FuzzScratchDirectory, LiesBelowTheRunsDirectoryAndNeverInTmp)
{
    const fs::path base = fs::current_path() / ("scratchdir_test." + std::to_string(getpid()));
    fs::create_directories(base);
    const std::set<std::string> tmpBefore = entriesOf("/tmp");
    const struct {
        const char* name;
        bool handedOver;
        End end;
        bool left; // what the run's own removal has to take
    } cases[] = {
        {"a normal end", true, End::Exit, false},
        {"a time-out", true, End::QuickExit, true},
        {"a crash", true, End::Abort, true},
        {"a kill", true, End::Killed, true},
        {"run by hand, a normal end", false, End::Exit, false},
        {"run by hand, a time-out", false, End::QuickExit, true},
    };
    for (const auto& c : cases) {
        const std::string dir = scratchOfChild(base, c.handedOver, c.end);
        EXPECT_EQ(fs::path(dir).parent_path(), base) << c.name << ": " << dir;
        EXPECT_EQ(fs::path(dir).filename().string().rfind("fuzz-", 0), 0u) << c.name << ": " << dir;
        EXPECT_EQ(fs::exists(dir), c.left) << c.name << ": " << dir;
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    EXPECT_EQ(entriesOf("/tmp"), tmpBefore);
    fs::remove_all(base);
}
