#pragma once

#include "glue/Moa.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace tessaro::host {

class Host;

// A small script language to drive the plug-ins:
//
//   # a comment (also // ...)
//   mm = new TsMailMan                 create an instance by class name
//   mm.SmtpHost = "smtp.example.com"   write a property
//   print mm.SmtpHost, mm.SmtpPort     read properties and print them
//   ok = mm.SendEmail(email)           call a method (strings, integers, objects)
//   print mm.MxLookup["a@b.example"]   read an indexed property
//   while e                            repeat the lines up to "end" while the
//     e = e.NextEntry()                value is not void, 0 or ""
//   end
//   zip = folder + "/a.zip"            join texts
//   require ok, "no connection:", s.LastErrorText
//                                      stop the run with this reason unless
//                                      the value succeeded: not void, 0, a
//                                      negative number or "" (the failure
//                                      results of the members)
//
// Values are integers, strings in double quotes (\" \\ \n \r \t escapes),
// objects and lists. A statement per line. The first error stops the run.
class ScriptRunner {
public:
    ScriptRunner(Host& host, std::ostream& out);
    ~ScriptRunner();

    // Gives the script a variable holding the text before it runs (tshost
    // --set NAME=TEXT).
    void setText(const std::string& name, const std::string& text);

    // Runs the text; false with error() set on the first failure.
    [[nodiscard]] bool run(const std::string& text, const std::string& name);
    const std::string& error() const { return m_error; }

    // The text print gives a value.
    std::string format(const moa::MoaValue& v, bool quoted = false);

private:
    struct Parser;
    // For each line the line of its matching "end" (or "while"), kNoEnd
    // when there is none.
    static constexpr size_t kNoEnd = static_cast<size_t>(-1);
    struct Blocks {
        std::vector<size_t> close;
    };
    Blocks findBlocks(const std::vector<std::string>& lines);
    // Runs lines [from, to) inside depth loops; at is the line being run
    // (for error messages).
    void runLines(const std::vector<std::string>& lines, const Blocks& blocks, size_t from,
                  size_t to, int depth, size_t& at);
    // Sets a variable, releasing the value it held; takes over v.
    void assign(const std::string& name, moa::MoaValue v);
    Host& m_host;
    std::ostream& m_out;
    std::map<std::string, moa::MoaValue> m_vars;
    std::string m_error;
};

} // namespace tessaro::host
