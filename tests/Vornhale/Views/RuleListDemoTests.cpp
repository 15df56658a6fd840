// The rule list and the cleanup sheet in demo mode: counts and candidates come from the made-up
// world after its short waits and never fail, and every edit changes the model's configuration
// without writing config.json.
#include <cstdlib>

#include <gtest/gtest.h>

#include "RuleListFixture.hpp"
#include "Vornhale/Demo/Demo.hpp"
#include "Vornhale/UI/SheetHost.hpp"

using namespace vornhale;
using namespace vornhale::testing;
using namespace vornhale::views;

namespace {

// Demo mode keeps the model it was last started with and locks it on every question, also
// after demo mode is switched off; so it is started on a model that lives as long as the process.
AppModel& demoModel() {
    static AppModel* const model = new AppModel();
    return *model;
}

class RuleListDemo : public RuleListFixture {
protected:
    fs::path home = dir / "home";
    std::optional<std::string> savedHome;
    std::unique_ptr<ui::ModelBridge> demoBridge;

    void SetUp() override {
        RuleListFixture::SetUp();
        fs::create_directories(home);
        if (const char* h = std::getenv("HOME")) savedHome = h;
        setenv("HOME", home.c_str(), 1);
        Demo::shared().start(Demo::Variant::plain, demoModel(), false);
        demoBridge = std::make_unique<ui::ModelBridge>(demoModel(), navigation);
    }
    void TearDown() override {
        demoBridge.reset();
        {
            // Demo mode off again for the tests that follow in this process.
            std::lock_guard main(demoModel().mainThread());
            Demo::shared().isActive = false;
        }
        if (savedHome) setenv("HOME", savedHome->c_str(), 1);
        RuleListFixture::TearDown();
    }
    RoomConfig projects() const { return *demoModel().config().room("demo-projects"); }
};

TEST_F(RuleListDemo, CountsArriveAfterTheShortWaitAndEditsStayInMemory) {
    auto rules = std::make_unique<FolderRuleList>(*demoBridge, projects(), nullptr, clock);
    rules->resize(960, 700);
    ui::test::showAndActivate(*rules);
    answered(*rules);
    ASSERT_TRUE(rules->usages().has_value());
    EXPECT_FALSE(rules->countFailed());
    // Each own rule counted under its pattern.
    std::set<std::string> patterns;
    for (const auto& rule : projects().policy.rules) patterns.insert(rule.pattern);
    ASSERT_FALSE(patterns.empty());
    EXPECT_EQ(rules->counted().size(), patterns.size());

    const std::size_t before = projects().policy.rules.size();
    rules->setDraft("*.blend1");
    rules->addDraft();
    EXPECT_EQ(projects().policy.rules.size(), before + 1);
    EXPECT_EQ(projects().policy.rules.back(), FolderRule("*.blend1", true, false));
    EXPECT_FALSE(fs::exists(container / "config.json")) << "demo mode writes nothing";
    answered(*rules);
    EXPECT_EQ(rules->counted().count("*.blend1"), 1u) << "counted again for the new policy";
}

TEST_F(RuleListDemo, TheSheetListsTheMadeUpCandidatesAndTurnsCleanupOnInMemory) {
    auto window = ui::test::shownWindow(900, 800);
    ui::test::showAndActivate(*window);
    auto* sheet = new CleanupSheet(*demoBridge, projects(), nullptr, clock);
    ui::SheetHost::present(*window, sheet);
    EXPECT_TRUE(sheet->isLoading());
    EXPECT_FALSE(sheet->turnOnButton()->isEnabled());
    ASSERT_TRUE(eventually([&] {
        settle();
        return !sheet->isLoading();
    }, std::chrono::seconds(60)));
    EXPECT_EQ(sheet->items()->size(), Demo::shared().cleanupItems("demo-projects").size());
    EXPECT_FALSE(sheet->items()->empty());
    render(*window, "cleanup-demo");
    click(sheet->turnOnButton());
    EXPECT_TRUE(projects().policy.cleansUp);
    EXPECT_FALSE(fs::exists(container / "config.json"));
    {
        // Back as the world was made, for the tests after this one.
        std::lock_guard main(demoModel().mainThread());
        AppConfig config = demoModel().config();
        for (auto& room : config.rooms)
            if (room.id == "demo-projects") room.policy.cleansUp = false;
        demoModel().setConfig(config);
    }
}

} // namespace
