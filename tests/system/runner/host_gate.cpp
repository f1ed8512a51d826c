// Compiled into every gtest binary whose tests start machines: where the
// host forbids machines altogether, each of its tests is skipped with
// tyxemu's one-line reason instead of failing on it. The verdict is
// host_gate.sh's, so that one place knows tyxemu's refusals.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "tyxemu_runner.h"

namespace {

constexpr int SKIPPED = 77;  // host_gate.sh's status for a host that forbids machines

class host_gate : public testing::Environment {
public:
    void SetUp() override {
        std::string command = "sh '" HOST_GATE_PATH "' '" + tyxemu_test::tyxemu_path() + "' 2>&1";
        FILE* out = popen(command.c_str(), "r");
        if (out == nullptr) return;  // each test then says what goes wrong
        std::string said;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, out) != nullptr) said += buffer;
        int status = pclose(out);
        if (!said.empty() && said.back() == '\n') said.pop_back();
        // A skip in global set-up runs no test and prints only its
        // message: the marker is what ctest counts a skip by.
        if (WIFEXITED(status) && WEXITSTATUS(status) == SKIPPED) GTEST_SKIP() << "[  SKIPPED ] " << said;
    }
};

const testing::Environment* const registered = testing::AddGlobalTestEnvironment(new host_gate);

}  // namespace
