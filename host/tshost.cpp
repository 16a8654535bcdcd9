// tshost: runs a script against the plug-ins in the stand-in host.
#include "host/Host.h"
#include "host/Script.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

void usage() {
    std::cerr << "usage: tshost [--plugins DIR] [--set NAME=TEXT]... SCRIPT\n"
                 "Runs SCRIPT against the plug-ins (*.x32) in DIR, by default the folder\n"
                 "of the tshost program. Each --set gives the script a variable NAME\n"
                 "holding TEXT.\n";
}

// "NAME=TEXT" with NAME a script variable name.
bool splitSetting(const std::string& arg, std::pair<std::string, std::string>& out) {
    // Only the first "=" separates, so "A=b=c" sets A to "b=c", and "A=" gives an empty text.
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; ++i) {
        const unsigned char c = static_cast<unsigned char>(arg[i]);
        // The same rule as for names in the script: "a1" is accepted and "1a" is not, since a
        // script could not read such a variable.
        if (!(std::isalpha(c) || c == '_' || (i > 0 && std::isdigit(c)))) return false;
    }
    out = {arg.substr(0, eq), arg.substr(eq + 1)};
    return true;
}

std::string programFolder() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero, so one byte of the buffer is kept free for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // Falls back to the current folder when the link cannot be read.
    if (n <= 0) return ".";
    buf[n] = 0;
    std::string path(buf);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

// The exit code tells the cases apart: 2 when the script never started (wrong arguments,
// unreadable script, no plug-ins), 1 when it failed, 0 when it ran through or help was asked for.
int main(int argc, char** argv) {
    std::string pluginDir;
    std::string script;
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // As the last argument, "--set" has no value; it then fails this test and ends in the
        // usage message, as does "--plugins".
        if (a == "--set" && i + 1 < argc) {
            std::pair<std::string, std::string> setting;
            if (!splitSetting(argv[++i], setting)) {
                std::cerr << "tshost: --set takes NAME=TEXT, NAME a variable name: " << argv[i]
                          << "\n";
                return 2;
            }
            settings.push_back(setting);
        } else if (a == "--plugins" && i + 1 < argc) {
            pluginDir = argv[++i];
        } else if (a.rfind("--plugins=", 0) == 0) {
            // 10 is the length of "--plugins=".
            pluginDir = a.substr(10);
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (script.empty() && (a.empty() || a[0] != '-')) {
            script = a;
        } else {
            usage();
            return 2;
        }
    }
    if (script.empty()) {
        usage();
        return 2;
    }
    // A folder opens as a stream on Linux and reads as nothing: refuse it.
    struct stat st {};
    // A failing stat is not reported here, since opening the file below gives the message.
    if (stat(script.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::cerr << "tshost: " << script << " is a folder, not a script\n";
        return 2;
    }
    std::ifstream in(script, std::ios::binary);
    if (!in) {
        std::cerr << "tshost: cannot read " << script << "\n";
        return 2;
    }
    std::stringstream text;
    // An empty file sets the fail bit of text and not of in, so an empty script passes the check
    // below and runs as no lines.
    text << in.rdbuf();
    if (in.bad()) {
        std::cerr << "tshost: cannot read " << script << "\n";
        return 2;
    }

    if (pluginDir.empty()) pluginDir = programFolder();
    tessaro::host::Host host;
    std::string error;
    int found = host.loadDirectory(pluginDir, error);
    // Only a warning: the run goes on as long as some plug-in was found.
    if (!error.empty()) std::cerr << "tshost: " << error << "\n";
    if (found == 0) {
        std::cerr << "tshost: no plug-ins found in " << pluginDir << "\n";
        return 2;
    }
    int rc = 0;
    {
        // The inner block ends the runner before the wait below, so the objects its variables hold
        // are released by then.
        tessaro::host::ScriptRunner runner(host, std::cout);
        for (const auto& [name, text] : settings)
            runner.setText(name, text);
        bool ran = runner.run(text.str(), script);
        std::string loadErrors = host.takeLoadErrors();
        if (!loadErrors.empty()) {
            // Flushing first keeps what the script printed ahead of the messages when both streams
            // go to the same place.
            std::cout.flush();
            std::cerr << "tshost: " << loadErrors << "\n";
        }
        if (!ran) {
            std::cout.flush();
            std::cerr << runner.error() << "\n";
            rc = 1;
        }
    }
    // A worker started by the script (a mail sent in the background) still
    // uses the host's services: let it finish before the host goes away.
    if (!host.waitUntilUnloadable(60000))
        std::cerr << "tshost: a plug-in is still busy; leaving it loaded\n";
    // A plug-in that is still busy does not change the exit code.
    return rc;
}
