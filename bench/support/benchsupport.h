// What the benchmarks share: the sandbox check, the build and the installation they use, the
// controller stand-in started and stopped, its control socket and pages, and one REST round
// trip over the agent's channel. Only the round trip is itself a figure.
#pragma once

#include <QByteArray>
#include <QString>

#include <json/json.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bench
{

extern const char* const kStandInState; // the controller stand-in's state folder
extern const char* const kNodes;        // where the stand-in makes its device nodes
// Production: the empty stored credentials log in.
extern const char* const kProductionProfile;

bool exists(const std::string& path);

// False, with a word on how to run it, outside the test sandbox.
bool inSandbox(const char* program);

// The build the program belongs to: ZUVO_BUILD_DIR, else the folder above bench/.
QString buildDir();

// The system's crypto library where the agent looks for it.
void linkCryptoLibrary();

// The build's data files beside an installed agent.
void installDataFiles(const QString& build);

QByteArray readText(const QString& path);
bool writeText(const QString& path, const QByteArray& text);

// The pages (pages.cpp).
std::string compact(const Json::Value& v);
Json::Value parse(const std::string& text);

// One control line to the stand-in; its answer without the line end.
std::string control(const std::string& line);

// A console's page as the stand-in serves it: GET, PUT and PATCH allowed.
bool putPage(const std::string& path, const Json::Value& body);

// The stand-in answers on its control socket.
bool standInAnswers();

// Starts the stand-in with the profile and waits until ready() (20 s at the most); its output
// into outputFile when one is named. -1 when it did not come up.
pid_t startStandIn(const std::string& exe, const std::string& profile,
                   const std::function<bool()>& ready = standInAnswers,
                   const std::string& outputFile = std::string());
void stopStandIn(pid_t pid);

// A new channel as the agent makes one: its preparation (adapter, session, first GET, less
// one round trip) and the median seconds of one GET after it, of runs GETs.
struct ChannelTrip {
    double preparation = 0;
    double roundTrip = 0;
};
ChannelTrip channelTrip(int runs);

// Median seconds of one GET over the channel, after the session is open.
double roundTrip(int runs);

// The requests of a stand-in's request log ("METHOD PATH ..." lines) sent again over a new
// channel made as the agent makes one, each as logged: a GET of its path, a PATCH as a PATCH of
// one text member of the page with the value the page holds (so the page stays as it was; its
// read first, untimed). The session's own requests (login, logout) are the channel's
// preparation and are not sent. Seconds of the requests sent, and how many of each kind.
struct RequestsCost {
    double seconds = 0;
    int gets = 0;
    int writes = 0;
    int sessions = 0;
    int failed = 0; // answered with an error, or of a kind not sent again
};
RequestsCost requestsCost(const std::vector<std::string>& logLines);

} // namespace bench
