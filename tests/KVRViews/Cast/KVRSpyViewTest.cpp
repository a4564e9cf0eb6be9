#include "KVRViews/Cast/KVRSpyView.h"
#include "tests/support/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace {

class Recorder : public QObject, public KVRSpyViewDelegate {
public:
    void spyViewRemoved(KVRSpyView*) override { events << "removed"; }
    void spyViewAddedToViewHierarchy(KVRSpyView*) override { events << "added"; }
    QStringList events;
};

TEST(SpyViewTest, TellsItsDelegateWhenItEntersAWindowAndWhenItLeavesItsParent)
{
    Recorder recorder;
    auto window = std::make_unique<QWidget>();
    window->show();
    auto* spy = new KVRSpyView(&recorder, std::make_any<int>(7));
    EXPECT_EQ(spy->geometry(), QRect(0, 0, 1, 1));
    EXPECT_TRUE(spy->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(spy->userDataClass(), std::type_index(typeid(int)));
    EXPECT_FALSE(spy->isUserDataMoviePlayer());

    spy->setParent(window.get());
    spy->show();
    EXPECT_EQ(recorder.events, QStringList({"added"}));
    spy->setParent(nullptr);
    EXPECT_EQ(recorder.events, QStringList({"added", "removed"}));
    delete spy;
}

TEST(SpyViewTest, ADestroyedDelegateIsNotCalled)
{
    auto recorder = std::make_unique<Recorder>();
    auto window = std::make_unique<QWidget>();
    auto* spy = new KVRSpyView(recorder.get(), {}, window.get());
    recorder.reset();
    spy->setParent(nullptr);  // would reach a freed delegate
    delete spy;
    SUCCEED();
}

}  // namespace
