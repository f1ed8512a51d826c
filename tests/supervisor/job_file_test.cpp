/*
 * Parses small job files held by a fake kernel and checks the return value, the console text and
 * the record that come out. A case typically builds a fresh kernel, calls reset_supervisor, adds
 * its file and calls parse_job_file, which fills the next free record of job_table and raises
 * job_count only when it accepts the file. The table and the count outlive a single case, so
 * without the reset a case would look at job_table[0] and find an earlier case's job. The last
 * test calls the helpers that trim and convert values directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_kernel.h"
#include "supervisor/job_file.h"
#include "supervisor_fixture.h"

namespace {

using supervisor_test::job_text;
using supervisor_test::reset_supervisor;

// Turns an argv or envp into strings, so that expectations compare contents and length instead of
// pointers.
std::vector<std::string> words(char* const* vector) { return fake::string_vector(vector); }

std::string repeat(char c, size_t n) { return std::string(n, c); }

struct file_case {
    const char* behaviour;
    std::string text;
    // Runs on the loaded record after the parse. A std::function is needed because one case
    // captures program_100 by reference, which is still alive when the loop below calls it.
    std::function<void(const job_spec&)> check;
};

// Each case is one small file parsed on its own; it must load.
TEST(JobFile, ParsesEachFormOfTheFormat) {
    // 100 characters sit between the two limits: too long for a label, which keeps 63, but short
    // enough for Program, which keeps 127.
    const std::string program_100 = "/" + repeat('p', 99);
    // The value is 250 + 12 = 262 characters. The first 255 are the long word, " b", " c" and one
    // blank, so d to g are lost before the split sees them.
    const std::string long_args = "Args=" + repeat('a', 250) + " b c d e f g\n";
    std::string seventeen_env;
    for (int i = 0; i < 17; i++) seventeen_env += "Environment=V" + std::to_string(i) + "=x\n";

    const file_case cases[] = {
        {"comments, blanks and CR LF are stripped",
         "# a comment\r\n\r\n   \t\r\n  Program = /bin/x   # why\r\n\tLabel\t=\tdemo job \r\n",
         [](const job_spec& j) {
             // The value ends at the #, and the blanks in front of it are trimmed as well. Blanks
             // inside a value stay, as the label shows.
             EXPECT_STREQ(j.program, "/bin/x");
             EXPECT_STREQ(j.label, "demo job");
         }},
        {"keys in any case are one key and Programs is none",
         "program=/bin/a\nPROGRAM=/bin/b\nPrograms=/bin/c\nkeepalive=yes\n",
         [](const job_spec& j) {
             // PROGRAM counts as the same key and comes later, so it wins. Programs must not match
             // by its prefix, or /bin/c would end up here.
             EXPECT_STREQ(j.program, "/bin/b");
             EXPECT_EQ(j.keep_alive, 1u);
         }},
        {"[Service] opens an S-section that reads only Path; [Job] and a bare [ return",
         "[Service]\nPath=/srv\nProgram=/bin/ignored\nLabel=ignored\n[Job]\nProgram=/bin/x\nPath=/main\n[s\n"
         "Path=/second\n[\nLabel=main again\n",
         [](const job_spec& j) {
             EXPECT_STREQ(j.program, "/bin/x");
             // /srv is stored first, /main is ignored because [Job] has led back to the main
             // section, and "[s" opens an S-section again although it is lower case and has no
             // closing bracket, so /second replaces /srv.
             EXPECT_STREQ(j.section_path, "/second");
             EXPECT_STREQ(j.label, "main again");
         }},
        {"Path in the main section is no key",
         "Program=/bin/x\nPath=/main\n",
         [](const job_spec& j) { EXPECT_STREQ(j.section_path, ""); }},
        {"defaults: label and argument vector are the program, throttle 1, flags 0",
         "Program=" + program_100 + "\n",
         [&](const job_spec& j) {
             // Only the label copy is cut; the argument vector on the next line still carries all
             // 100 characters.
             EXPECT_EQ(std::string(j.label), program_100.substr(0, 63));
             EXPECT_EQ(words(j.argv), std::vector<std::string>{program_100});
             EXPECT_EQ(j.throttle_interval, 1);
             // The flags are unsigned, so the sum is 0 only when each of them is 0.
             EXPECT_EQ(j.run_at_load + j.keep_alive + j.disabled + j.controlling_terminal, 0u);
             EXPECT_EQ(j.env_count, 0);
             // An empty environment is still a vector that ends in a null pointer.
             EXPECT_EQ(j.envp[0], nullptr);
             EXPECT_STREQ(j.stdin_path, "");
         }},
        {"a 70-character Label keeps its first 63, a 200-character Program its first 127",
         "Program=/" + repeat('q', 199) + "\nLabel=" + repeat('L', 70) + "\n",
         [](const job_spec& j) {
             EXPECT_EQ(std::string(j.label), repeat('L', 63));
             // The limit of 127 includes the slash, which leaves room for 126 of the 199 letters.
             EXPECT_EQ(std::string(j.program), "/" + repeat('q', 126));
         }},
        {"flags: yes, true, 1 and on in any case; anything else is 0",
         "Program=/x\nRunAtLoad=YES\nKeepAlive=True\nDisabled=On\nControllingTerminal=1\n",
         [](const job_spec& j) {
             EXPECT_EQ(j.run_at_load, 1u);
             EXPECT_EQ(j.keep_alive, 1u);
             EXPECT_EQ(j.disabled, 1u);
             EXPECT_EQ(j.controlling_terminal, 1u);
         }},
        {"flags that are not true words",
         "Program=/x\nRunAtLoad=no\nKeepAlive=\nDisabled=2\nControllingTerminal=yess\n",
         [](const job_spec& j) { EXPECT_EQ(j.run_at_load + j.keep_alive + j.disabled + j.controlling_terminal, 0u); }},
        {"a later assignment replaces an earlier one",
         "Program=/x\nRunAtLoad=yes\nRunAtLoad=no\nStandardOut=/a\nStandardOut=/b\n",
         [](const job_spec& j) {
             EXPECT_EQ(j.run_at_load, 0u);
             EXPECT_STREQ(j.stdout_path, "/b");
         }},
        {"standard files; values keep further = and quotes",
         "Program=/x\nStandardIn=/dev/console\nStandardOut=/log/out\nStandardError=/log/err\n"
         "Environment=HOME=/\nEnvironment=Q=\"a b\"\n",
         [](const job_spec& j) {
             EXPECT_STREQ(j.stdin_path, "/dev/console");
             EXPECT_STREQ(j.stdout_path, "/log/out");
             EXPECT_STREQ(j.stderr_path, "/log/err");
             // A line is split at its first = only, so the second one stays in the entry, and
             // quotes are ordinary characters.
             EXPECT_EQ(words(j.envp), (std::vector<std::string>{"HOME=/", "Q=\"a b\""}));
             // env_used counts terminators: 6 + 1 for HOME=/ and 7 + 1 for the quoted entry.
             EXPECT_EQ(j.env_used, 7 + 8);
         }},
        {"lines without =, unknown keys and an empty key are ignored",
         "Program=/x\njust words\nColour=blue\n=value\n",
         [](const job_spec& j) { EXPECT_STREQ(j.program, "/x"); }},
        {"17 Environment entries give 16",
         "Program=/x\n" + seventeen_env,
         [](const job_spec& j) {
             EXPECT_EQ(j.env_count, 16);
             // Entries count from V0, so V15 is the sixteenth and V16 is the one dropped. The null
             // pointer after it needs a seventeenth slot in envp.
             EXPECT_STREQ(j.envp[15], "V15=x");
             EXPECT_EQ(j.envp[16], nullptr);
         }},
        {"an entry past 512 bytes is dropped, a later shorter one still added up to exactly 512",
         "Program=/x\nEnvironment=" + repeat('a', 300) + "\nEnvironment=" + repeat('b', 250) +
             "\nEnvironment=" + repeat('c', 210) + "\nEnvironment=D=1\n",
         [](const job_spec& j) {
             // With terminators the entries need 301, 251, 211 and 4 bytes. 301 + 251 = 552 does
             // not fit, 301 + 211 = 512 just does, and after that not even D=1 finds room. A
             // dropped entry leaves no gap in envp.
             ASSERT_EQ(j.env_count, 2);
             EXPECT_EQ(std::string(j.envp[0]), repeat('a', 300));
             EXPECT_EQ(std::string(j.envp[1]), repeat('c', 210));
             EXPECT_EQ(j.env_used, 512);
             EXPECT_EQ(j.envp[2], nullptr);
         }},
        {"Args of 20 words gives the first 16",
         "Program=/x\nArgs= w1 w2\tw3  w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20\n",
         [](const job_spec& j) {
             // Words past the limit are dropped without refusing the file, and the blank before w1
             // makes no empty first word.
             std::vector<std::string> expected;
             for (int i = 1; i <= 16; i++) expected.push_back("w" + std::to_string(i));
             EXPECT_EQ(words(j.argv), expected);
         }},
        {"Args splits at runs of blanks and tabs mixed",
         "Program=/x\nArgs=a \tb\t \tc \t\t d\n",
         [](const job_spec& j) { EXPECT_EQ(words(j.argv), (std::vector<std::string>{"a", "b", "c", "d"})); }},
        {"Args of blanks only gives the default vector",
         "Program=/bin/x\nArgs= \t \n",
         [](const job_spec& j) { EXPECT_EQ(words(j.argv), std::vector<std::string>{"/bin/x"}); }},
        {"of two Args only the second counts",
         "Program=/bin/x\nArgs=one two three\nArgs=four\n",
         [](const job_spec& j) { EXPECT_EQ(words(j.argv), std::vector<std::string>{"four"}); }},
        {"Args is cut to 255 characters before it is split",
         "Program=/x\n" + long_args,
         [](const job_spec& j) {
             EXPECT_EQ(words(j.argv), (std::vector<std::string>{repeat('a', 250), "b", "c"}));
         }},
    };
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fake::kernel k;
        reset_supervisor();
        k.add_file("/etc/tyxinit/t.job", c.text);
        // A fatal assertion leaves the whole test, which keeps check from reading a record that
        // was never filled.
        ASSERT_EQ(parse_job_file("/etc/tyxinit/t.job"), 0);
        ASSERT_EQ(job_count, 1);
        EXPECT_EQ(k.console(), "");
        c.check(job_table[0]);
    }
}

TEST(JobFile, ThrottleIntervalReadsLeadingDigitsAndNeverFallsBelowOne) {
    // The value is read digit by digit up to the first other character, and a result below 1
    // becomes 1. 2147483648 is 2^31, negative in 32 bits and so raised to 1, while 4294967301 is
    // 2^32 + 5 and leaves 5. The blank in " 7" is gone before the digits are read.
    const struct {
        const char* value;
        int32_t throttle;
    } cases[] = {
        {"0", 1}, {"-3", 1}, {"abc", 1}, {"5s", 5}, {"10", 10}, {"", 1}, {" 7", 7},
        {"2147483648", 1},  // reads negative as 32 bits
        {"4294967301", 5},  // wraps to a small value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        fake::kernel k;
        reset_supervisor();
        k.add_file("/t.job", job_text("/x", std::string("ThrottleInterval=") + c.value + "\n"));
        ASSERT_EQ(parse_job_file("/t.job"), 0);
        EXPECT_EQ(job_table[0].throttle_interval, c.throttle);
    }
}

TEST(JobFile, RefusesFilesWithoutProgram) {
    const struct {
        const char* behaviour;
        // A string with its own length, because one text holds a NUL. Its 20 bytes are 8 for the
        // Label line, the NUL and 11 for the Program line; built from the literal alone it would
        // stop at the NUL and the Program line would never be in the file.
        std::string text;
        std::string console;
    } cases[] = {
        {"an empty file is skipped silently", "", ""},
        {"only comments and blanks", "# nothing\n\n   \n", "tyxinit: /t.job: no Program, ignoring\n"},
        {"an empty Program", "Program=\nLabel=x\n", "tyxinit: /t.job: no Program, ignoring\n"},
        {"a later empty Program replaces a good one", "Program=/x\nProgram=  \n",
         "tyxinit: /t.job: no Program, ignoring\n"},
        {"Program only in an S-section", "[Service]\nProgram=/bin/x\n", "tyxinit: /t.job: no Program, ignoring\n"},
        {"the text ends at a NUL", std::string("Label=a\n\0Program=/x\n", 20),
         "tyxinit: /t.job: no Program, ignoring\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        fake::kernel k;
        reset_supervisor();
        k.add_file("/t.job", c.text);
        EXPECT_EQ(parse_job_file("/t.job"), -1);
        EXPECT_EQ(job_count, 0);
        // A file with no bytes gives no message, but one with text and no usable Program does, so
        // the console must match exactly and not just contain something.
        EXPECT_EQ(k.console(), c.console);
    }
}

TEST(JobFile, AFileThatCannotBeOpenedIsSkippedSilently) {
    fake::kernel k;
    reset_supervisor();
    EXPECT_EQ(parse_job_file("/etc/tyxinit/missing.job"), -1);
    EXPECT_EQ(job_count, 0);
    EXPECT_EQ(k.console(), "");
}

TEST(JobFile, ReadsAtMost4095BytesAndParsesAKeyLineCutThere) {
    fake::kernel k;
    reset_supervisor();
    std::string text = "Program=/bin/x\n";
    while (text.size() < 4080) text += "# padding padding padding\n";
    // The loop stops at 15 + 157 * 26 = 4097 bytes, so this cuts the last comment line short. The
    // newline added next is byte 4080, counted from 0, and the Label line starts at 4081.
    text.resize(4080, '#');
    text += "\nLabel=abcdefghijklmnopqrstuvwxyz\n";  // crosses byte 4095
    ASSERT_GT(text.size(), 4095u);
    k.add_file("/t.job", text);
    ASSERT_EQ(parse_job_file("/t.job"), 0);
    auto reads = k.calls_of(native_call::read);
    // The file is read with a single call, so whatever lies past the limit is never seen.
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].args[2], JOB_FILE_READ_LIMIT);
    EXPECT_EQ(JOB_FILE_READ_LIMIT, 4095);
    // Bytes 4081 to 4094 are "Label=abcdefgh".
    EXPECT_STREQ(job_table[0].label, "abcdefgh");
    EXPECT_EQ(k.calls_of(native_call::close).size(), 1u);
}

TEST(JobFile, ARefusedFileLeavesNothingInTheRecordTheNextFileTakes) {
    fake::kernel k;
    reset_supervisor();
    // Sets fields of several kinds but no Program in the main section. A refused file does not
    // raise job_count, so the next file is parsed into the same record and must find it reset.
    k.add_file("/refused.job",
               "Label=refused\nEnvironment=A=1\nEnvironment=B=2\nArgs=x y\nRunAtLoad=yes\nThrottleInterval=9\n"
               "[Service]\nPath=/p\n");
    k.add_file("/valid.job", job_text("/bin/valid"));
    EXPECT_EQ(parse_job_file("/refused.job"), -1);
    ASSERT_EQ(parse_job_file("/valid.job"), 0);
    ASSERT_EQ(job_count, 1);
    const job_spec& j = job_table[0];
    // The default label is taken only when none is set, so a leftover "refused" would show here.
    EXPECT_STREQ(j.label, "/bin/valid");
    EXPECT_EQ(j.env_count, 0);
    EXPECT_EQ(j.env_used, 0);
    EXPECT_EQ(j.envp[0], nullptr);
    EXPECT_EQ(words(j.argv), std::vector<std::string>{"/bin/valid"});
    EXPECT_EQ(j.run_at_load, 0u);
    EXPECT_EQ(j.throttle_interval, 1);
    EXPECT_STREQ(j.section_path, "");
}

TEST(JobFile, The33rdValidFileIsTooManyAndIsNotOpened) {
    fake::kernel k;
    reset_supervisor();
    for (int i = 0; i < 33; i++) {
        std::string path = "/j" + std::to_string(i) + ".job";
        k.add_file(path, job_text("/bin/j" + std::to_string(i)));
        // This holds for i = 3, 11, 19 and 27. If those four files used up records, the table
        // would be full after 28 valid ones.
        if (i % 8 == 3) {  // refused files among them take no record
            k.add_file("/bad" + std::to_string(i) + ".job", "Label=bad\n");
            EXPECT_EQ(parse_job_file(("/bad" + std::to_string(i) + ".job").c_str()), -1);
        }
        EXPECT_EQ(parse_job_file(path.c_str()), i < 32 ? 0 : -1);
    }
    EXPECT_EQ(job_count, 32);
    EXPECT_STREQ(job_table[31].program, "/bin/j31");
    std::string console = k.console();
    // Searches instead of comparing the whole text, because the four refused files may write lines
    // of their own.
    EXPECT_NE(console.find("tyxinit: too many jobs, ignoring /j32.job\n"), std::string::npos);
    // The check for a free record comes before the open, so the path must not appear among the
    // opened ones.
    for (const auto& open : k.calls_of(native_call::open)) EXPECT_NE(open.texts[0], "/j32.job");
}

TEST(JobFile, HelpersFollowTheirRules) {
    // Must be a writable array: trim_blanks returns a pointer past the three leading blanks and
    // writes the terminator into the text itself.
    char text[] = " \t value \t\r\n";
    EXPECT_STREQ(trim_blanks(text), "value");
    EXPECT_STREQ(text + 3, "value");  // the end was cut in place
    char blanks[] = " \t \r";
    EXPECT_STREQ(trim_blanks(blanks), "");
    char leading_cr[] = "\rvalue";  // only the end loses CR
    EXPECT_STREQ(trim_blanks(leading_cr), "\rvalue");

    EXPECT_EQ(parse_flag("oN"), 1);
    EXPECT_EQ(parse_flag("TRUE"), 1);
    EXPECT_EQ(parse_flag("y"), 0);
    EXPECT_EQ(parse_flag(""), 0);
    EXPECT_EQ(parse_decimal("12x3"), 12);
    // A sign is not a digit, so reading stops before the first one and gives 0.
    EXPECT_EQ(parse_decimal("+5"), 0);
    // 2^32 - 1 wraps to -1. The lower bound of 1 belongs to ThrottleInterval, not to this helper.
    EXPECT_EQ(parse_decimal("4294967295"), -1);
}

}  // namespace
