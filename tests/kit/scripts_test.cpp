// The constant scripts of the start-up are byte-exact: their sizes and line
// structure are part of the runtime's contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kit/scripts.h"
#include "storage/runtime_mark.h"

namespace {

int Lines(const std::string &text) {
    return int(std::count(text.begin(), text.end(), '\n')) + (text.empty() || text.back() == '\n' ? 0 : 1);
}

TEST(KitScripts, SizesAndLines) {
    const std::string preInit = PreInitScript();
    EXPECT_EQ(preInit.size(), 1268u);
    EXPECT_EQ(Lines(preInit), 35);
    EXPECT_NE(preInit.back(), '\n');

    const std::string rule = kMainScriptRule;
    EXPECT_EQ(rule.size(), 239u);
    EXPECT_EQ(Lines(rule), 7);
    EXPECT_EQ(rule.back(), '\n');

    EXPECT_EQ(std::string(kArgumentFixUp), "incr argc -1; set argv [lrange $argv 1 end]");
}

TEST(KitScripts, ChildPreInitKeepsTheBootAndDropsBuilderModeAndExit) {
    const std::string preInit = PreInitScript();
    const std::string child = ChildPreInitScript();
    const size_t boot = preInit.find("} elseif");
    ASSERT_NE(boot, std::string::npos);
    EXPECT_EQ(child.substr(0, boot), preInit.substr(0, boot));
    EXPECT_EQ(child.find("exit"), std::string::npos);
    EXPECT_EQ(child.find("-init-"), std::string::npos);
    EXPECT_EQ(child.substr(child.size() - 13), "varnexPreInit");
}

// varnex-wrap recognises a runtime by the mark: every pre-init script, and
// so every runtime's file, holds it in one piece.
TEST(KitScripts, BothPreInitScriptsOpenWithTheRuntimeMark) {
    for (const std::string script : {PreInitScript(), ChildPreInitScript()})
        EXPECT_EQ(script.compare(0, kRuntimeMark.size(), kRuntimeMark), 0) << script;
}

}  // namespace
