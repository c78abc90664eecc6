// The control socket: one control line per line, one answer line back.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace vexad
{

class ControlServer
{
public:
    ~ControlServer() { stop(); }
    bool start(const std::string& path);
    void stop();

private:
    void run();
    std::string m_path;
    int m_fd = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

// Client side (the --control mode).
bool sendControl(const std::string& path, const std::string& line, std::string* answer);

} // namespace vexad
