#pragma once

// The command that runs an example script the way tools/run-example.sh does:
// from the checkout (the examples read their files from there), with the
// script's variable `work` naming the folder it writes into. For test_host,
// which knows where tshost is.

#include <string>

namespace tessaro::testhelp {

// env: assignments put before tshost ("TZ=UTC "); script: a path from the
// checkout or an absolute one (a changed copy).
inline std::string exampleCommand(const std::string& script, const std::string& work,
                                  const std::string& env = "") {
    return "cd '" + std::string(TS_SOURCE_DIR) + "' && " + env + TS_TSHOST +
           " --set 'work=" + work + "' " + script;
}

} // namespace tessaro::testhelp
