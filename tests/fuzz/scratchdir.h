// A directory of the run's own for the files a target writes, made on first use and removed
// with what is left in it when the run ends (libFuzzer ends by exit()).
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
        char name[] = "/tmp/fuzz-XXXXXX";
        if (!mkdtemp(name))
            abort();
        auto* made = new std::string(name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(directory(), ignored);
        });
        return made;
    }();
    return *dir;
}

} // namespace fuzzscratch
