// The core's side of the service table (service.cpp).
#pragma once

#include "service.h"

namespace vexad
{

std::vector<std::string> registrationProblems();
void setDirs(const std::string& state, const std::string& log);
void setSetting(const std::string& key, const std::string& value);
bool findService(uint8_t service, uint16_t command, ServiceEntry* out);
std::vector<PacketFilter> packetFilters();
void runCloseHooks(int node);
bool runControl(const std::string& word, const std::string& args, std::string* answer);

} // namespace vexad
