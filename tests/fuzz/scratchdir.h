// A directory of the run's own for the files a target writes, made on first use below the
// scratch directory the fuzz run hands over in ZUVO_FUZZ_SCRATCH (the working directory when a
// target is run by hand), never in the host's /tmp. A normal end (libFuzzer ends by exit())
// removes it with what is left in it; a crash, a time-out or the memory limit ends the target
// by _Exit, and then the fuzz run, which empties and removes its scratch directory, takes it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzzscratch
{

inline const std::string& directory()
{
    // Kept past the static destructors, for the removal at exit.
    static const std::string* dir = [] {
        const char* base = std::getenv("ZUVO_FUZZ_SCRATCH");
        std::string name = std::string(base && *base ? base : ".") + "/fuzz-XXXXXX";
        if (!mkdtemp(name.data()))
            abort();
        auto* made = new std::string(std::filesystem::absolute(name).lexically_normal().string());
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(directory(), ignored);
        });
        return made;
    }();
    return *dir;
}

} // namespace fuzzscratch
