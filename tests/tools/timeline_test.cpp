// The boot picture: a known boot's trace (the example root with a tick of
// 2 ms: the console shell killed and restarted, the supervisor killed and
// restarted, the next one frozen and replaced, then process 1 crashed three
// times into safe mode, which ended the jobs),
// drawn as SVG and read back with expat.
#include <expat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "temp_folder.h"
#include "tools/timeline/boot_story.h"
#include "tools/timeline/svg.h"

namespace {

// Each trace goes through read_boot_story and write_svg, and expat parses the resulting SVG back
// into an svg_reading, so the tests compare rows, bars and marks instead of XML text. The three
// callbacks share that one svg_reading: on_start opens rows, bars and marks, on_text gathers
// characters, and on_end files the finished text where it belongs. A bar or mark belongs to the
// row opened last, so the result depends on document order. The last test runs the built program
// through the shell and checks its exit statuses and the exact bytes it writes.
constexpr int64_t FIXTURE_TICK_US = 2000;

// pid and label are known when the row's group opens; title is filled in later, when its row-label
// text closes, and stays empty if the picture has no such text.
struct svg_row {
    std::string pid, label, title;
    std::vector<std::map<std::string, std::string>> bars;  // each bar's attributes, and its "tip" (its title)
};
// Ticks stay as the text of the attribute, so the order is by characters ("1764" comes before
// "539"). That is enough for a set. Two marks equal in all four fields collapse into one, so a
// mark drawn twice would not show.
struct svg_mark {
    std::string pid, kind, tick, label;
    bool operator<(const svg_mark& o) const {
        return std::tie(pid, kind, tick, label) < std::tie(o.pid, o.kind, o.tick, o.label);
    }
    // Comparing two std::sets uses the elements' ==, not their <, so both operators are needed and
    // must look at the same fields.
    bool operator==(const svg_mark& o) const {
        return std::tie(pid, kind, tick, label) == std::tie(o.pid, o.kind, o.tick, o.label);
    }
};

// What a reader of the picture finds: rows with their labels and bars,
// marks with their kind, tick and label, the axis labels.
struct open_element {
    // Kept from the start tag because expat's end handler receives only the element's name.
    std::string name, classes, tick;
};
struct svg_reading {
    // Stays false unless the whole document parses. After a failure the other fields hold whatever
    // was read up to the error, so the tests assert this one first.
    bool well_formed = false;
    std::string root;
    std::vector<svg_row> rows;
    std::set<svg_mark> marks;
    std::map<std::string, std::string> second_labels;  // tick -> text

    // From here on, working state of the callbacks: the elements not yet closed (innermost last),
    // the characters since the latest start tag, and the mark being read.
    std::vector<open_element> open;
    std::string text;
    svg_mark current_mark;
};

// Compares whole words, so "mark" does not match the class "mark-label", nor "row" the class
// "row-label".
bool has_class(const std::string& classes, const std::string& name) {
    std::istringstream words(classes);
    for (std::string w; words >> w;)
        if (w == name) return true;
    return false;
}

// Reads everything that the start tag alone can tell. Labels and tips are left to on_end, since
// their text has not arrived yet.
void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto& r = *static_cast<svg_reading*>(data);
    std::map<std::string, std::string> a;
    // expat passes names and values alternating in one array, closed by a null pointer.
    for (int i = 0; attributes[i] != nullptr; i += 2) a[attributes[i]] = attributes[i + 1];
    const std::string element = name;
    // Indexing the map gives an empty string for an attribute that is absent, so an element
    // without a class simply matches no has_class test.
    const std::string cls = a["class"];
    // Only the outermost element finds root empty. The parser is created without namespace
    // handling, so xmlns arrives as an ordinary attribute.
    if (r.root.empty()) r.root = element + " " + a["xmlns"];
    r.open.push_back({element, cls, a["data-tick"]});
    // Each start tag drops the text before it. An element with a child would therefore end with
    // only the text from the child's start tag on; the labels read here must be plain text.
    r.text.clear();
    if (element == "g" && has_class(cls, "row")) r.rows.push_back({a["data-pid"], a["data-label"], "", {}});
    // A rect outside any row has nowhere to go and is passed over.
    if (element == "rect" && has_class(cls, "bar") && !r.rows.empty()) r.rows.back().bars.push_back(a);
    // The kind is the second word of the class: "mark death" gives "death". The writer must keep
    // that order, or the kind would read as "mark".
    if (element == "g" && has_class(cls, "mark")) {
        std::istringstream words(cls);
        std::string mark_word, kind;
        words >> mark_word >> kind;
        r.current_mark = {r.rows.empty() ? "" : r.rows.back().pid, kind, a["data-tick"], ""};
    }
}

// expat may deliver one run of text in several pieces, and none ends in a NUL, so the pieces are
// appended by length.
void on_text(void* data, const XML_Char* text, int length) {
    static_cast<svg_reading*>(data)->text.append(text, static_cast<size_t>(length));
}

// The element is popped first, so that open.back() below is its parent. expat reports an end only
// for an element it has started, so the stack is not empty here.
void on_end(void* data, const XML_Char*) {
    auto& r = *static_cast<svg_reading*>(data);
    const open_element e = r.open.back();
    r.open.pop_back();
    if (e.name == "text" && has_class(e.classes, "row-label") && !r.rows.empty()) r.rows.back().title = r.text;
    // The label closes before the group around it, so current_mark is complete when the closing g
    // stores it two lines below.
    if (e.name == "text" && has_class(e.classes, "mark-label")) r.current_mark.label = r.text;
    if (e.name == "text" && has_class(e.classes, "second-label")) r.second_labels[e.tick] = r.text;
    if (e.name == "g" && has_class(e.classes, "mark")) r.marks.insert(r.current_mark);
    // A title counts as a tip only when its parent is a bar; a title elsewhere in the picture is
    // ignored.
    if (e.name == "title" && !r.open.empty() && has_class(r.open.back().classes, "bar") && !r.rows.empty() &&
        !r.rows.back().bars.empty())
        r.rows.back().bars.back()["tip"] = r.text;
}

// The handlers write into r through its address, and all of them have run by the time it is
// returned.
svg_reading read_svg(const std::string& svg) {
    svg_reading r;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &r);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    // The final 1 says that no more input follows, so an element left open is an error too, not
    // just a document still waiting for its end.
    r.well_formed = XML_Parse(parser, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return r;
}

// Reads the stream to build the story, so each picture needs a fresh stream.
std::string picture_of(std::istream& trace, int64_t tick_us) {
    std::ostringstream svg;
    timeline::write_svg(timeline::read_boot_story(trace), tick_us, svg);
    return svg.str();
}

// Ticks in the SVG attributes are trace ticks, independent of the tick's length; FIXTURE_TICK_US
// matters for the axis labels in seconds.
TEST(Timeline, AKnownBootHasItsRowsLabelsAndMarks) {
    std::ifstream trace(TIMELINE_FIXTURE);
    ASSERT_TRUE(trace) << TIMELINE_FIXTURE;
    svg_reading r = read_svg(picture_of(trace, FIXTURE_TICK_US));
    ASSERT_TRUE(r.well_formed);
    EXPECT_EQ(r.root, "svg http://www.w3.org/2000/svg");

    // A restarted job or supervisor gets a row of its own under its new pid (console has 5 and 6),
    // whereas process 1 keeps a single row through all its generations.
    std::vector<std::string> titles;
    for (const auto& row : r.rows) titles.push_back(row.title);
    EXPECT_EQ(titles, (std::vector<std::string>{
                          "tyxinit (pid 1)", "tyxinitd (pid 2)", "hello (pid 3)", "heartbeat (pid 4)",
                          "console (pid 5)", "console (pid 6)", "tyxinitd (pid 7)", "hello (pid 8)",
                          "tyxinitd (pid 9)", "hello (pid 10)", "tyxinitd (pid 11)", "hello (pid 12)",
                          "tyxinitd (pid 13)", "hello (pid 14)", "sh (pid 15)"}));

    // A restart is marked on the new process, not on the one that ended: pid 5 was killed, and pid
    // 6 carries the mark. Process 1's death and its next generation share a tick, 2036 for the
    // first crash.
    const std::set<svg_mark> expected = {
        {"1", "death", "2036", "dies"},         {"1", "reincarnation", "2036", "gen 2"},
        {"1", "death", "2340", "dies"},         {"1", "reincarnation", "2340", "gen 3"},
        {"1", "death", "2646", "dies"},         {"1", "reincarnation", "2646", "gen 4"},
        {"1", "safe-mode", "2650", "safe mode"},
        {"6", "job-restart", "187", "restart"},               // the console shell, KeepAlive, after "kill 5"
        {"7", "supervisor-restart", "539", "restarted"},      // after "kill 2"
        {"7", "frozen", "824", "frozen"},
        {"9", "supervisor-replaced", "1764", "replacement"},  // 1000 ticks without a pong
    };
    EXPECT_EQ(r.marks, expected);

    // Bars from start to end: process 1 in four generations, a killed
    // supervisor, a job ended by safe mode, and the safe-mode shell still
    // running at the end.
    ASSERT_EQ(r.rows[0].bars.size(), 4u);
    // Three reincarnations give four bars. The second generation begins at the first crash, 2036,
    // and ends at the second, 2340.
    EXPECT_EQ(r.rows[0].bars[1]["data-start"], "2036");
    EXPECT_EQ(r.rows[0].bars[1]["data-end"], "2340");
    // Row 1 is the supervisor with pid 2. It ends at 439, while the restart mark on pid 7 stands
    // at 539, so the gap belongs to neither bar.
    EXPECT_EQ(r.rows[1].bars.at(0)["data-end"], "439");
    EXPECT_EQ(r.rows[3].bars.at(0)["data-start"], "11");
    EXPECT_EQ(r.rows[3].bars.at(0)["data-end"], "2653");
    // An empty data-end is how a bar says that its process had not ended when the trace did.
    EXPECT_EQ(r.rows[14].bars.at(0)["data-end"], "");
    EXPECT_NE(r.rows[14].bars.at(0)["class"].find("running"), std::string::npos);

    // The axis: 500 ticks of 2 ms are one second.
    EXPECT_EQ(r.second_labels["0"], "0 s");
    // An absent label reads as an empty string and fails here. 1000 ticks times 2000 microseconds
    // make the 2 s.
    EXPECT_EQ(r.second_labels["1000"], "2 s");
    EXPECT_EQ(r.second_labels["2500"], "5 s");
}

// Small traces for what the known boot does not show.
TEST(Timeline, MarksFromSmallTraces) {
    // A label comes from what process 1 read just before its fork, and wins over the program's
    // name. In the second case "restarting a" arrives in three writes, then b is forked as pid 3
    // and a as pid 4. Only pid 4 gets the mark, at its fork in tick 5. Pid 5 has no fork or label,
    // so it is named cat.
    const struct {
        const char* behaviour;
        std::string trace;
        std::set<svg_mark> marks;
        std::vector<std::string> titles;
    } cases[] = {
        {"process 1 ending by its own exit dies too; a label the trace cut keeps its dots",
         "0 1 tyxinit -- exec \"/sbin/tyxinit\" (native)\n"
         "5 1 tyxinit sys_read(3, \"\\x02\\x00\\x00\\x00\\x07\\x00\\x00\\x00" + std::string(56, 'L') + "\"..., 1684) = 1684\n"
         "5 1 tyxinit sys_fork() = 9\n"
         "6 9 sleep sys_exec(\"/bin/sleep\", [\"sleep\", \"9\"], null) = 0 (linux)\n"
         "9 1 tyxinit sys_exit() = ? (process 1 dies)\n"
         "9 1 tyxinit -- reincarnated as generation 2\n",
         {{"1", "death", "9", "dies"}, {"1", "reincarnation", "9", "gen 2"}},
         {"tyxinit (pid 1)", std::string(56, 'L') + "... (pid 9)"}},
        {"a restart names the next spawn of that label only; a program without label is named by its program",
         "0 1 tyxinit -- exec \"/sbin/tyxinit\" (native)\n"
         "0 1 tyxinit sys_fork() = 2\n"
         "0 2 tyxinitd sys_exec(\"/bin/tyxinitd\", [\"tyxinitd\"], null) = 0 (native)\n"
         "3 2 tyxinitd sys_write(1, \"tyxinitd: restarting \", 21) = 21\n"
         "3 2 tyxinitd sys_write(1, \"a\", 1) = 1\n"
         "3 2 tyxinitd sys_write(1, \"\\n\", 1) = 1\n"
         "4 1 tyxinit sys_read(3, \"\\x02\\x00\\x00\\x00\\x01\\x00\\x00\\x00b\\x00\", 1684) = 1684\n"
         "4 1 tyxinit sys_fork() = 3\n"
         "5 1 tyxinit sys_read(3, \"\\x02\\x00\\x00\\x00\\x02\\x00\\x00\\x00a\\x00\", 1684) = 1684\n"
         "5 1 tyxinit sys_fork() = 4\n"
         "7 5 cat -- exec \"/bin/cat\" (linux)\n"
         "8 4 sh -- exited with status 0\n",
         {{"4", "job-restart", "5", "restart"}},
         {"tyxinit (pid 1)", "tyxinitd (pid 2)", "b (pid 3)", "a (pid 4)", "cat (pid 5)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::istringstream trace(c.trace);
        svg_reading r = read_svg(picture_of(trace, timeline::DEFAULT_TICK_US));
        ASSERT_TRUE(r.well_formed);
        EXPECT_EQ(r.marks, c.marks);
        std::vector<std::string> titles;
        for (const auto& row : r.rows) titles.push_back(row.title);
        EXPECT_EQ(titles, c.titles);
    }
}

// Traces at the edges: nothing but events, lines cut short, programs the
// trace could not name, a pid used twice, and no trace at all.
TEST(Timeline, EdgesOfATrace) {
    // What the first bar of a row should carry; an empty end stands for a process still running.
    struct bar {
        std::string start, end, tip;
    };
    // The cut lines must leave no safe-mode mark, and the end is tick 6, not the 7 of the last
    // fragment. Pid 7 forks at 2 and ends at 3; its return at 8 opens a second row instead of
    // lengthening the first. The fork that returns -1 adds no row. The empty trace must still give
    // a well-formed picture.
    const struct {
        const char* behaviour;
        std::string trace;
        std::vector<std::string> titles;
        std::vector<bar> first_bars;  // the first bar of each row
        std::set<svg_mark> marks;
    } cases[] = {
        {"only events: each row from its first line to its end",
         "0 1 tyxinit -- exec \"/sbin/tyxinit\" (native)\n"
         "4 2 tyxinitd -- exec \"/bin/tyxinitd\" (native)\n"
         "6 2 tyxinitd -- frozen\n"
         "9 2 tyxinitd -- killed by signal 9\n"
         "12 1 tyxinit -- exited with status 3\n",
         {"tyxinit (pid 1)", "tyxinitd (pid 2)"},
         {{"0", "12", "generation 1: ticks 0 to 12"}, {"4", "9", "tyxinitd (pid 2): ticks 4 to 9, killed by signal 9"}},
         {{"2", "frozen", "6", "frozen"}}},
        {"a line cut short, in its arguments or before them, is left out",
         "0 1 tyxinit -- exec \"/sbin/tyxinit\" (native)\n"
         "3 1 tyxinit sys_write(1, \"tyxinit: safe mode\n\", 19\n"
         "4 1 tyxinit sys_write(1, \"tyxinit: safe mo\n"
         "6 1 tyxinit sys_uptime() = 6\n"
         "7 1 tyx",
         {"tyxinit (pid 1)"},
         {{"0", "", "generation 1: ticks 0 to 6"}},
         {}},
        {"a program the trace could not name, and a pid that comes back after its end",
         "0 1 tyxinit -- exec \"/sbin/tyxinit\" (native)\n"
         "2 1 tyxinit sys_fork() = 7\n"
         "3 7 ? sys_exit() = ?\n"
         "3 7 ? -- exited with status 0\n"
         "8 7 sh -- exec \"/bin/sh\" (linux)\n"
         "9 1 tyxinit sys_fork() = -1\n",
         {"tyxinit (pid 1)", "? (pid 7)", "sh (pid 7)"},
         {{"0", "", "generation 1: ticks 0 to 9"},
          {"2", "3", "? (pid 7): ticks 2 to 3, exited with status 0"},
          {"8", "", "sh (pid 7): ticks 8 to 9, still running at the end of the trace"}},
         {}},
        {"no trace at all", "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        std::istringstream trace(c.trace);
        svg_reading r = read_svg(picture_of(trace, timeline::DEFAULT_TICK_US));
        ASSERT_TRUE(r.well_formed);
        std::vector<std::string> titles;
        for (const auto& row : r.rows) titles.push_back(row.title);
        EXPECT_EQ(titles, c.titles);
        // A wrong number of rows is already reported by the titles, so the loop stops at the
        // shorter list and never indexes past either.
        for (std::size_t i = 0; i < c.first_bars.size() && i < r.rows.size(); i++) {
            // Stops the test before bars[0] is read from a row without bars.
            ASSERT_FALSE(r.rows[i].bars.empty()) << c.titles[i];
            auto& drawn = r.rows[i].bars[0];
            EXPECT_EQ(drawn["data-start"], c.first_bars[i].start) << c.titles[i];
            EXPECT_EQ(drawn["data-end"], c.first_bars[i].end) << c.titles[i];
            EXPECT_EQ(drawn["tip"], c.first_bars[i].tip) << c.titles[i];
        }
        EXPECT_EQ(r.marks, c.marks);
    }
}

// Opened as binary so that the comparison sees the bytes as stored. A file that cannot be opened
// reads as an empty string.
std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The program writes the picture that the README shows (docs/), byte for
// byte, so that the example there is what timeline draws today.
TEST(Timeline, TheProgramWritesTheREADMEsPictureAndRefusesBadUsage) {
    test_support::temp_folder folder("timeline-test");
    const std::string out = folder / "boot.svg";
    // The single quotes let paths with spaces pass the shell; the paths must hold no single quote
    // themselves.
    const std::string run = std::string("'") + TIMELINE_PATH + "' --tick-us 2000 '" + TIMELINE_FIXTURE + "' '" + out + "'";
    ASSERT_EQ(WEXITSTATUS(std::system(run.c_str())), 0);
    const std::string written = file_text(out);
    // Removed before the next run, so that a file found at this path afterwards can only come from
    // the refused run.
    std::remove(out.c_str());
    // A file with no trace line in it is refused, and no empty picture is left.
    const std::string not_a_trace = folder / "passwd";
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // program starts.
    std::ofstream(not_a_trace) << "root:x:0:0:root:/root:/bin/bash\n";
    const std::string refused = std::string("'") + TIMELINE_PATH + "' '" + not_a_trace + "' '" + out + "' 2>/dev/null";
    // Status 1 means the input was refused; wrong usage, further down, gives 2.
    EXPECT_EQ(WEXITSTATUS(std::system(refused.c_str())), 1);
    EXPECT_FALSE(std::filesystem::exists(out)) << "no picture of nothing";
    svg_reading r = read_svg(written);
    EXPECT_TRUE(r.well_formed);
    EXPECT_EQ(r.rows.size(), 15u);
    // Compared inside EXPECT_TRUE, so a difference prints the message below and not two whole
    // pictures.
    EXPECT_TRUE(written == file_text(README_PICTURE))
        << "docs/boot-timeline.svg is not what timeline draws now: bin/timeline --tick-us 2000 "
           "tests/tools/fixtures/timeline_boot.trace docs/boot-timeline.svg";
    // In turn: no arguments, a tick of zero, an unknown option, and one path too many.
    for (const char* args : {"", " --tick-us 0 x", " --colour x", " a b c"}) {
        std::string bad = std::string("'") + TIMELINE_PATH + "'" + args + " 2>/dev/null";
        EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 2) << args;
    }
}

}  // namespace
