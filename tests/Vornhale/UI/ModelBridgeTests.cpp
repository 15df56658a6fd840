// The model's and the navigation's changes, made on other threads, reaching the GUI thread as one
// signal per property per turn.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <thread>

#include "Vornhale/Model/ModelFolders.hpp"
#include "Vornhale/UI/ModelBridge.hpp"

namespace vornhale::testing {
namespace {

class ModelBridgeTest : public ModelFolders {};

// Makes repeated changes on a second thread and checks that they reach the slots merged, on the
// GUI thread and not before the event loop runs.
TEST_F(ModelBridgeTest, ChangesOnAnotherThreadArriveOncePerPropertyOnTheGuiThread) {
    Navigation navigation;
    // Set before the bridge exists, so that openFolder has a section to move away from; that move
    // is the section change expected below.
    navigation.setSection(Navigation::Section::activity);
    ui::ModelBridge bridge(*model, navigation);
    std::vector<ModelProperty> model_;
    std::vector<Navigation::Property> navigation_;
    // Once false it stays false, so a single delivery on the wrong thread is not hidden by later
    // ones.
    bool onGuiThread = true;
    QObject::connect(&bridge, &ui::ModelBridge::modelChanged, [&](ModelProperty property) {
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        model_.push_back(property);
    });
    QObject::connect(&bridge, &ui::ModelBridge::navigationChanged, [&](Navigation::Property property) {
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        navigation_.push_back(property);
    });
    // The thread is joined at once, so all its changes are made before the GUI thread turns its
    // event loop, and the captured locals outlive it.
    std::thread([&] {
        for (int i = 0; i < 3; ++i) {
            model->setLastError("failure " + std::to_string(i));
            navigation.openFolder("f" + std::to_string(i));
        }
        // This change is expected under the property config, not under one of its own.
        model->setPaused(true);
    }).join();
    EXPECT_TRUE(model_.empty()) << "nothing before the event loop turns";
    QCoreApplication::processEvents();
    EXPECT_TRUE(onGuiThread);
    // Three new errors give one entry. The order is part of the check: config comes first although
    // setPaused ran last.
    EXPECT_EQ(model_, (std::vector<ModelProperty>{ModelProperty::config, ModelProperty::lastError}));
    EXPECT_EQ(navigation_, (std::vector<Navigation::Property>{Navigation::Property::section,
                                                              Navigation::Property::selectedFolder}));
    EXPECT_TRUE(ConfigStore::load(container / "config.json").paused) << "paused is saved";

    // Nothing changed: nothing told.
    model_.clear();
    // The same text the loop set last, so this call changes nothing and must stay silent.
    model->setLastError(std::string("failure 2"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(model_.empty());
}

TEST_F(ModelBridgeTest, ABridgeGoneBeforeItsTurnDeliversNothing) {
    Navigation navigation;
    int told = 0;
    {
        ui::ModelBridge bridge(*model, navigation);
        QObject::connect(&bridge, &ui::ModelBridge::navigationChanged, [&](Navigation::Property) { ++told; });
        // Leaves a change waiting while the bridge is destroyed at the end of the block; the event
        // loop then runs without it.
        navigation.setSection(Navigation::Section::activity);
    }
    QCoreApplication::processEvents();
    // A change made after the bridge is gone must not reach it either.
    navigation.setSection(Navigation::Section::storage);
    QCoreApplication::processEvents();
    EXPECT_EQ(told, 0);
}

} // namespace
} // namespace vornhale::testing
