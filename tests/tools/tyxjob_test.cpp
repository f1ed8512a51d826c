// tyxjob as its users run it: job files in a temporary folder, the real
// program, its output and exit status.
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lines_of.h"
#include "shell_output.h"
#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Status 0 is expected when check prints nothing or show prints a record, 1 for a warning or a
// refused file, 2 for a wrong command line.
constexpr int EXIT_CLEAN = 0;
constexpr int EXIT_REPORTED = 1;
constexpr int EXIT_USAGE = 2;

using result = test_support::shell_output;
using test_support::lines_of;

// Every argument is a path or word of the test's own, quoted for the shell.
result run_tyxjob(const std::vector<std::string>& args) {
    // TYXJOB_PATH must expand to a string literal, since it is joined to its neighbours at compile
    // time. The single quotes keep blanks and shell characters literal, so an argument must not
    // hold a single quote itself.
    std::string command = "'" TYXJOB_PATH "'";
    for (const auto& a : args) command += " '" + a + "'";
    // Standard error is folded into the same text, so comparing r.text covers both streams.
    return test_support::run_shell(command + " 2>&1");
}

// The tests' own temporary folder, with a way to put a file in it.
class temp_folder : public test_support::temp_folder {
public:
    temp_folder() : test_support::temp_folder("tyxjob-test") {}
    // The name may have folders in it, such as root/bin/tool; they are created first because an
    // ofstream does not create them. A second write to the same name replaces the content.
    std::string write(const std::string& name, const std::string& text) const {
        std::string file = *this / name;
        fs::create_directories(fs::path(file).parent_path());
        // Binary mode keeps CR LF and NUL bytes as given. The stream is a temporary, flushed and
        // closed at the end of this statement, before tyxjob reads the file.
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// The warnings are held without the path, which the test's loop puts in front. An empty list
// stands for no output and exit status 0.
struct check_case {
    const char* behaviour;
    std::string text;
    std::vector<std::string> expected;  // "LINE: warning text", in order
};

// Each case is one small file named t.job; its warnings are the whole output.
TEST(Tyxjob, CheckTellsWhatTheParserDidWithEachLine) {
    const std::string good = "Program=/bin/x\n";
    std::string seventeen_env;
    for (int i = 0; i < 17; i++) seventeen_env += "Environment=V" + std::to_string(i) + "=x\n";
    std::string past_limit = good;
    while (past_limit.size() < 4080) past_limit += "# padding padding padding\n";
    past_limit.resize(4080, '#');
    past_limit += "\nLabel=abcdefghijklmnopqrstuvwxyz\nRunAtLoad=yes\n";  // line 159 crosses byte 4095

    // Some numbers below are derived. 4294967301 is 2^32 + 5 and wraps to 5 in 32 bits; 2147483648
    // is 2^31, negative in 32 bits, and reads as 1. The Environment entry of 300 bytes takes 301
    // with its terminator and leaves 211 of 512, so the next, with 251, does not fit, yet D=1
    // needs only 4 and draws no warning. The NUL case gives its length, 11 + 1 + 8 = 20, because a
    // plain literal would end at the NUL.
    const check_case cases[] = {
        {"every key, spelt as the parser reads it, loads without a word",
         "# a job\nProgram=/bin/x\nLabel=x\nArgs=/bin/x -v\nEnvironment=A=1\nStandardIn=/dev/console\n"
         "StandardOut=/o\nStandardError=/e\nRunAtLoad=yes\nKeepAlive=TRUE\nDisabled=no\nControllingTerminal=off\n"
         "ThrottleInterval=007\n[Service]\nPath=/srv\n[Job]\nlabel=lower case is the same key\n",
         {"17: warning: Label replaces the value given on line 3"}},
        {"an unknown key, with the nearest known one",
         good + "Programs=/bin/y\nKepAlive=yes\nColour=blue\n",
         {"2: warning: unknown key \"Programs\", ignored (did you mean \"Program\"?)",
          "3: warning: unknown key \"KepAlive\", ignored (did you mean \"KeepAlive\"?)",
          "4: warning: unknown key \"Colour\", ignored"}},
        {"keys in the wrong section, and the refusal that follows",
         "[Service]\nProgram=/bin/x\nPath=/srv\n[Job]\nPath=/main\n",
         {"1: warning: tyxinit: /etc/tyxinit/t.job: no Program, ignoring",
          "2: warning: Program is ignored in the S-section opened on line 1, which reads only Path; [Job] returns "
          "to the main section",
          "5: warning: Path is read only in an S-section (after a header such as [Service]); ignored here"}},
        {"lines without = and without a key",
         good + "just words\n=value\n[Service\nKey\n",
         {"2: warning: line without \"=\", ignored", "3: warning: \"=\" without a key; the line is ignored",
          "5: warning: line without \"=\", ignored"}},
        {"values cut at their field's size",
         "Program=/" + repeat('q', 199) + "\nLabel=" + repeat('L', 70) + "\nStandardOut=/" + repeat('o', 127) +
             "\n[S]\nPath=/" + repeat('p', 130) + "\n",
         {"1: warning: Program cut to its first 127 bytes (the value has 200)",
          "2: warning: Label cut to its first 63 bytes (the value has 70)",
          "3: warning: StandardOut cut to its first 127 bytes (the value has 128)",
          "5: warning: Path cut to its first 127 bytes (the value has 131)"}},
        {"boolean words that read as no; the words for no are quiet",
         good + "RunAtLoad=yess\nKeepAlive=\nDisabled=2\nControllingTerminal=No\nRunAtLoad=OFF\n",
         {"2: warning: RunAtLoad \"yess\" reads as no (only yes, true, 1 and on, in any case, read as yes)",
          "3: warning: KeepAlive \"\" reads as no (only yes, true, 1 and on, in any case, read as yes)",
          "4: warning: Disabled \"2\" reads as no (only yes, true, 1 and on, in any case, read as yes)",
          "6: warning: RunAtLoad replaces the value given on line 2"}},
        {"ThrottleInterval values that are not plain numbers or read as 1",
         "Program=/x\nThrottleInterval=5s\n", {"2: warning: ThrottleInterval \"5s\" is not a plain number; it reads as 5"}},
        {"ThrottleInterval of 0", "Program=/x\nThrottleInterval=0\n", {"2: warning: ThrottleInterval \"0\" reads as 1"}},
        {"ThrottleInterval with a sign", "Program=/x\nThrottleInterval=-3\n",
         {"2: warning: ThrottleInterval \"-3\" is not a plain number; it reads as 1"}},
        {"ThrottleInterval negative as 32 bits", "Program=/x\nThrottleInterval=2147483648\n",
         {"2: warning: ThrottleInterval \"2147483648\" reads as 1"}},
        {"ThrottleInterval that wraps", "Program=/x\nThrottleInterval=4294967301\n",
         {"2: warning: ThrottleInterval \"4294967301\" reads as 5"}},
        {"Args over 16 words, over 255 bytes, and of blanks only",
         good + "Args=w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20\nArgs=" +
             repeat('a', 250) + " b c d e f g\nArgs= \t \n",
         {"2: warning: Args has 20 words; only the first 16 are kept",
          "3: warning: Args replaces the value given on line 2",
          "3: warning: Args cut to its first 255 bytes (the value has 262)",
          "4: warning: Args replaces the value given on line 3",
          "4: warning: Args has no words; the arguments will be the program path alone"}},
        {"a 17th Environment entry, and one that does not fit the 512 bytes",
         good + seventeen_env,
         {"18: warning: Environment entry dropped: a job holds at most 16 entries"}},
        {"an Environment entry too large for what is left",
         good + "Environment=" + repeat('a', 300) + "\nEnvironment=" + repeat('b', 250) + "\nEnvironment=D=1\n",
         {"3: warning: Environment entry dropped: its 251 bytes (with the terminator) do not fit the 211 left of "
          "512"}},
        {"text past byte 4095 is never read",
         past_limit,
         {"159: warning: only the first 4095 bytes are read: the text is cut here and the 33 bytes after it are "
          "never read"}},
        {"a NUL byte ends the text", std::string("Program=/x\n\0Label=y\n", 20),
         {"2: warning: a NUL byte ends the text here; nothing after it is read"}},
        {"no Program: the supervisor's own message", "Label=x\nProgram=\n",
         {"1: warning: tyxinit: /etc/tyxinit/t.job: no Program, ignoring"}},
        {"an empty file", "", {"1: warning: empty file; the supervisor skips it without a message"}},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        temp_folder dir;
        const std::string file = dir.write("t.job", c.text);
        std::string expected;
        for (const auto& line : c.expected) expected += file + ":" + line + "\n";
        result r = run_tyxjob({"check", file});
        // The whole output is compared, so a missing, extra or reordered warning fails the case.
        EXPECT_EQ(r.text, expected);
        EXPECT_EQ(r.status, c.expected.empty() ? EXIT_CLEAN : EXIT_REPORTED);
    }
}

TEST(Tyxjob, CheckFindsEachProgramInAGivenRoot) {
    temp_folder dir;
    const std::string root = dir.path() + "/root";
    dir.write("root/bin/tool", "#!/bin/sh\n");
    // A file made by an ofstream has no execute permission. This call is what sets tool apart from
    // plain, which must be reported as not executable.
    chmod((root + "/bin/tool").c_str(), 0755);
    dir.write("root/bin/plain", "data\n");
    fs::create_directories(root + "/bin/folder");
    fs::create_symlink("tool", root + "/bin/link");
    // As the machine sees them: its /usr is the host's, and an absolute
    // link starts from the machine's top, where the host's other folders
    // are not.
    fs::create_symlink("/usr/bin/env", root + "/bin/host_usr");
    // The target exists on the host, but with root as the top it is looked up as root + root +
    // "/bin/tool", which does not exist. A check that let the host follow the link would accept
    // it.
    fs::create_symlink(root + "/bin/tool", root + "/bin/host_path");
    fs::create_symlink("/bin/tool", root + "/bin/absolute");
    fs::create_symlink("loop_b", root + "/bin/loop_a");
    fs::create_symlink("loop_a", root + "/bin/loop_b");
    const struct {
        const char* program;
        std::string expected;  // "" when the program is there and executable
    } cases[] = {
        {"/bin/tool", ""},
        {"bin/../../bin/tool", ""},  // relative, and ".." stops at the top
        {"/bin/link", ""},
        {"/bin/missing", "does not exist"},
        {"/bin/plain", "is not executable"},
        {"/bin/folder", "is not a regular file"},
        {"/bin/host_usr", ""},
        {"/bin/absolute", ""},
        {"/bin/host_path", "does not exist"},
        {"/bin/loop_a", "is a loop of links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string file = dir.write("jobs/t.job", std::string("Label=t\nProgram=") + c.program + "\n");
        result r = run_tyxjob({"check", "--root", root, file});
        EXPECT_EQ(r.text, c.expected.empty() ? ""
                                            : file + ":2: warning: Program \"" + c.program + "\" " + c.expected +
                                                  " in " + root + "\n");
        EXPECT_EQ(r.status, c.expected.empty() ? EXIT_CLEAN : EXIT_REPORTED);
    }
}

TEST(Tyxjob, AFileNamedAloneIsToldWhenTheLoaderWouldPassItBy) {
    temp_folder dir;
    // The prefix /etc/tyxinit/ has 13 characters. With 110 letters and .job the path has 13 + 114
    // = 127 and is read; one letter more gives 128 and is skipped.
    const struct {
        std::string name;
        std::string expected;  // "": read
    } cases[] = {
        {"a.JOB", "the name ends in \".JOB\"; the loader reads only names ending in \".job\", in lower case"},
        {".hidden.job", "the name begins with \".\"; the loader skips it"},
        {"notes.txt", "the name does not end in \".job\"; the loader reads only names that do"},
        // A path of 127 characters in /etc/tyxinit is the longest read.
        {repeat('m', 110) + ".job", ""},
        {repeat('m', 111) + ".job", "the name has 115 characters; the loader skips names over 114 (paths over 127)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.write(c.name, "Program=/bin/x\n");
        result r = run_tyxjob({"check", file});
        EXPECT_EQ(r.text, c.expected.empty() ? "" : file + ":1: warning: " + c.expected + "\n");
        EXPECT_EQ(r.status, c.expected.empty() ? 0 : EXIT_REPORTED);
    }
}

// Returns the names in the order readdir gives them, unsorted, because which job the loader keeps
// depends on that order. The result matches a later run only while the folder is left unchanged.
// Names that begin with a dot are left out, and a folder that cannot be opened gives an empty
// list.
std::vector<std::string> listing_order(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    // With a null d the condition is null at once and readdir is not called. The name is copied
    // into the list, since readdir may reuse its entry on the next call.
    while (dirent* e = d != nullptr ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
}

TEST(Tyxjob, CheckOfAFolderAddsWhatOnlyTheLoaderShows) {
    temp_folder dir;
    const std::string jobs = dir.path() + "/tyxinit";
    const std::string long_name = repeat('n', 111) + ".job";  // the path would be 128 characters
    // The two jobs share the label web but give it on different lines, 2 here and 1 in twin.job,
    // so the line number in the warning depends on which one is passed by.
    dir.write("tyxinit/good.job", "Program=/bin/good\nLabel=web\n");
    dir.write("tyxinit/twin.job", "Label=web\nProgram=/bin/twin\n");
    dir.write("tyxinit/a.JOB", "Program=/bin/a\n");
    dir.write("tyxinit/.hidden.job", "Program=/bin/h\n");
    dir.write("tyxinit/" + long_name, "Program=/bin/long\n");
    // No warning is expected for this name: in a folder, a file without the .job ending is passed
    // over in silence, while notes.txt named alone is reported.
    dir.write("tyxinit/README", "not a job\n");
    dir.write("tyxinit/broken.job", "Programme=/bin/b\n");
    fs::create_directories(jobs + "/folder.job");
    // A plain open of a FIFO for reading blocks until a writer comes, and there is none here, so
    // tyxjob would hang if it opened this one that way.
    ASSERT_EQ(mkfifo((jobs + "/pipe.job").c_str(), 0600), 0);

    result r = run_tyxjob({"check", jobs});
    EXPECT_EQ(r.status, EXIT_REPORTED);
    std::vector<std::string> got = lines_of(r.text);
    // The output follows the directory's order, which differs between file systems, so both lists
    // are sorted before they are compared.
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = {
        jobs + "/.hidden.job:1: warning: the name begins with \".\"; the loader skips it",
        jobs + "/a.JOB:1: warning: the name ends in \".JOB\"; the loader reads only names ending in \".job\", in "
               "lower case",
        jobs + "/broken.job:1: warning: tyxinit: /etc/tyxinit/broken.job: no Program, ignoring",
        jobs + "/broken.job:1: warning: unknown key \"Programme\", ignored (did you mean \"Program\"?)",
        jobs + "/folder.job:1: warning: not a regular file; the supervisor cannot read it",
        jobs + "/" + long_name + ":1: warning: the name has 115 characters; the loader skips names over 114 "
               "(paths over 127)",
        jobs + "/pipe.job:1: warning: not a regular file; the supervisor cannot read it",
    };
    // The loader keeps the label for whichever of the two the directory
    // lists first, and passes the other by.
    std::vector<std::string> order = listing_order(jobs);
    bool good_first = std::find(order.begin(), order.end(), "good.job") < std::find(order.begin(), order.end(), "twin.job");
    const std::string why = " (after a supervisor restart the two could not be told apart)";
    expected.push_back(good_first ? jobs + "/twin.job:1: warning: tyxinit: /etc/tyxinit/twin.job has the label of "
                                           "/etc/tyxinit/good.job; ignoring it" + why
                                  : jobs + "/good.job:2: warning: tyxinit: /etc/tyxinit/good.job has the label of "
                                           "/etc/tyxinit/twin.job; ignoring it" + why);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// A socket node at a path of the test's own.
void make_socket(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less leaves a byte for the terminator that strcpy writes. A failed assertion here
    // returns from this function only; the calling test goes on.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    // The node that bind created stays in the file system after the close, so a link to it still
    // leads to a socket.
    close(fd);
}

// What the loader does with a link depends on where it leads: a file is
// read, a FIFO or a socket is not opened by the kernel, a device is read
// only when it has bytes waiting, a loop opens nothing.
TEST(Tyxjob, CheckOfAFolderTellsWhereEachLinkLeads) {
    temp_folder dir;
    const std::string jobs = dir.path() + "/tyxinit";
    dir.write("tyxinit/real.job", "Program=/bin/real\n");
    // The target has no .job ending. The link's own name, file.job, is what counts, so it is
    // expected to load without a warning.
    dir.write("elsewhere/linked", "Program=/bin/linked\n");
    ASSERT_EQ(mkfifo((dir.path() + "/elsewhere/fifo").c_str(), 0600), 0);
    make_socket(dir.path() + "/elsewhere/sock");
    fs::create_symlink(dir.path() + "/elsewhere/linked", jobs + "/file.job");
    fs::create_symlink(dir.path() + "/elsewhere/fifo", jobs + "/fifo.job");
    fs::create_symlink(dir.path() + "/elsewhere/sock", jobs + "/socket.job");
    fs::create_symlink("/dev/null", jobs + "/device.job");
    fs::create_symlink("loop2.job", jobs + "/loop1.job");
    fs::create_symlink("loop1.job", jobs + "/loop2.job");
    fs::create_symlink(dir.path() + "/elsewhere/missing", jobs + "/dangling.job");

    result r = run_tyxjob({"check", jobs});
    EXPECT_EQ(r.status, EXIT_REPORTED);
    std::vector<std::string> got = lines_of(r.text);
    std::sort(got.begin(), got.end());
    // Only got is sorted, so this list must be kept in sorted order by hand.
    std::vector<std::string> expected = {
        jobs + "/dangling.job:1: warning: cannot be opened; the supervisor skips it",
        jobs + "/device.job:1: warning: a link to a device; the supervisor reads it only when it has bytes waiting, and "
               "skips it otherwise",
        jobs + "/fifo.job:1: warning: a link to a FIFO, which the kernel does not open; the supervisor skips it",
        jobs + "/loop1.job:1: warning: a loop of links; the supervisor cannot open it and skips it",
        jobs + "/loop2.job:1: warning: a loop of links; the supervisor cannot open it and skips it",
        jobs + "/socket.job:1: warning: a link to a socket, which the kernel does not open; the supervisor skips it",
    };
    EXPECT_EQ(got, expected) << "file.job and real.job load as written";
}

TEST(Tyxjob, CheckOfAFolderOfMoreThan32JobsNamesThoseLeftOut) {
    temp_folder dir;
    const std::string jobs = dir.path() + "/tyxinit";
    // None of these jobs has a Label, and the label then defaults to the program's path. A
    // different program for each keeps the labels apart; a shared one would add warnings about
    // duplicates.
    for (int i = 0; i < 35; i++) dir.write("tyxinit/j" + std::to_string(i) + ".job", "Program=/bin/j" + std::to_string(i) + "\n");
    dir.write("tyxinit/refused.job", "Label=takes no record\n");
    std::vector<std::string> order = listing_order(jobs);
    std::vector<std::string> expected;
    // Counts the jobs that take one of the 32 places. refused.job has no Program and takes none,
    // so wherever it is listed, the 33rd, 34th and 35th valid names are left out. With the refusal
    // that makes four expected lines.
    int valid = 0;
    for (const auto& name : order) {
        if (name == "refused.job") {
            expected.push_back(jobs + "/refused.job:1: warning: tyxinit: /etc/tyxinit/refused.job: no Program, ignoring");
        } else if (++valid > 32) {
            expected.push_back(jobs + "/" + name + ":1: warning: tyxinit: too many jobs, ignoring /etc/tyxinit/" +
                               name + " (the supervisor holds 32 jobs; this one is left out)");
        }
    }
    result r = run_tyxjob({"check", jobs});
    // Neither list is sorted here: the warnings must come in the directory's order.
    EXPECT_EQ(lines_of(r.text), expected);
    EXPECT_EQ(r.status, EXIT_REPORTED);
}

TEST(Tyxjob, CheckOfTheExampleRootIsClean) {
    // A warning about any job in the example folder fails this test, so a stricter check in tyxjob
    // may need a change to the examples too.
    result r = run_tyxjob({"check", EXAMPLE_JOBS});
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.status, EXIT_CLEAN);
}

TEST(Tyxjob, UsageErrorsExitWith2) {
    // The cases are no command, check without a path, an unknown command, --root without its
    // folder, an unknown option, and show with no file and with two. The tests create none of the
    // files named, so the verdict must come from the arguments.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"check"}, {"verify", "x.job"}, {"check", "--root"}, {"check", "--fast", "x.job"}, {"show"},
             {"show", "a.job", "b.job"}}) {
        result r = run_tyxjob(args);
        EXPECT_EQ(r.status, EXIT_USAGE) << r.text;
        EXPECT_NE(r.text.find("usage: tyxjob"), std::string::npos);
    }
}

// The fixtures of the parser's own unit tests (tests/supervisor/job_file_test.cpp),
// with what those tests assert of the record, as show prints it.
TEST(Tyxjob, ShowPrintsTheRecordOfTheParsersFixtures) {
    // In the Environment case HOME=/ takes 7 bytes with its terminator and Q="a b" takes 8, which
    // gives env_used 15; show prints a terminator as \0 and puts a backslash before a quote. In
    // the section case [s opens a second S-section, whose /second replaces /srv, and the bare [
    // leads back to the main section, where Label is read again.
    const struct {
        const char* behaviour;
        std::string text;
        std::vector<std::string> lines;  // each must be a line of the output
    } cases[] = {
        {"comments, blanks and CR LF are stripped",
         "# a comment\r\n\r\n   \t\r\n  Program = /bin/x   # why\r\n\tLabel\t=\tdemo job \r\n",
         {"label \"demo job\"", "program \"/bin/x\"", "argv \"/bin/x\""}},
        {"[Service] opens an S-section that reads only Path; [Job] and a bare [ return",
         "[Service]\nPath=/srv\nProgram=/bin/ignored\nLabel=ignored\n[Job]\nProgram=/bin/x\nPath=/main\n[s\n"
         "Path=/second\n[\nLabel=main again\n",
         {"program \"/bin/x\"", "section_path \"/second\"", "label \"main again\""}},
        {"standard files; values keep further = and quotes",
         "Program=/x\nStandardIn=/dev/console\nStandardOut=/log/out\nStandardError=/log/err\n"
         "Environment=HOME=/\nEnvironment=Q=\"a b\"\n",
         {"stdin_path \"/dev/console\"", "stdout_path \"/log/out\"", "stderr_path \"/log/err\"",
          "envp \"HOME=/\" \"Q=\\\"a b\\\"\"", "env_buf \"HOME=/\\0Q=\\\"a b\\\"\\0\"", "env_used 15",
          "env_count 2"}},
        {"Args of 20 words gives the first 16",
         "Program=/x\nArgs= w1 w2\tw3  w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20\n",
         {"argv \"w1\" \"w2\" \"w3\" \"w4\" \"w5\" \"w6\" \"w7\" \"w8\" \"w9\" \"w10\" \"w11\" \"w12\" \"w13\" \"w14\" "
          "\"w15\" \"w16\""}},
        {"flags: yes, true, 1 and on in any case",
         "Program=/x\nRunAtLoad=YES\nKeepAlive=True\nDisabled=On\nControllingTerminal=1\n",
         {"run_at_load 1", "keep_alive 1", "disabled 1", "controlling_terminal 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        temp_folder dir;
        result r = run_tyxjob({"show", dir.write("t.job", c.text)});
        EXPECT_EQ(r.status, EXIT_CLEAN);
        std::vector<std::string> lines = lines_of(r.text);
        // Whole lines are compared, so an argv line with a 17th word would not match. Lines not
        // listed are left unchecked.
        for (const auto& line : c.lines) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST(Tyxjob, ShowPrintsEveryFieldWithItsDefault) {
    temp_folder dir;
    result r = run_tyxjob({"show", dir.write("t.job", "Program=/bin/x\n")});
    EXPECT_EQ(r.status, EXIT_CLEAN);
    // The full text is compared, so a new, renamed or moved field needs a change here. Program
    // alone also fills label, argv and args_buf, and throttle_interval starts at 1, not 0. With no
    // entries envp is the bare word, while an empty string is printed as a pair of quotes.
    EXPECT_EQ(r.text,
              "label \"/bin/x\"\n"
              "program \"/bin/x\"\n"
              "argv \"/bin/x\"\n"
              "args_buf \"/bin/x\"\n"
              "envp\n"
              "env_buf \"\"\n"
              "env_used 0\n"
              "env_count 0\n"
              "stdin_path \"\"\n"
              "stdout_path \"\"\n"
              "stderr_path \"\"\n"
              "run_at_load 0\n"
              "keep_alive 0\n"
              "disabled 0\n"
              "throttle_interval 1\n"
              "controlling_terminal 0\n"
              "section_path \"\"\n"
              "pid 0\n"
              "request_number 0\n"
              "start_time 0\n");
}

TEST(Tyxjob, ShowOfARefusedFileGivesTheSupervisorsMessage) {
    temp_folder dir;
    result r = run_tyxjob({"show", dir.write("t.job", "Label=x\n")});
    EXPECT_EQ(r.status, EXIT_REPORTED);
    // check puts the file's path, a line number and the word warning before this message; show
    // prints it bare. The path inside it is the file's name under /etc/tyxinit, not the temporary
    // path that was passed.
    EXPECT_EQ(r.text, "tyxinit: /etc/tyxinit/t.job: no Program, ignoring\n");
}

}  // namespace
