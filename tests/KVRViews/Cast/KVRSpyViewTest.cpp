#include "KVRViews/Cast/KVRSpyView.h"
#include "tests/support/GuiTestSupport.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <memory>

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

// A delegate that writes into a record it does not own, so that what it was
// told can be read after it is gone.
class SharedRecorder : public QObject, public KVRSpyViewDelegate {
public:
    explicit SharedRecorder(std::shared_ptr<QStringList> record) : record_(std::move(record)) {}
    void spyViewRemoved(KVRSpyView*) override { *record_ << "removed"; }
    void spyViewAddedToViewHierarchy(KVRSpyView*) override { *record_ << "added"; }

private:
    std::shared_ptr<QStringList> record_;
};

TEST(SpyViewTest, ADestroyedDelegateIsNotCalled)
{
    auto record = std::make_shared<QStringList>();
    auto window = std::make_unique<QWidget>();
    window->show();

    // The same steps with a live delegate are heard...
    {
        SharedRecorder live(record);
        auto* spy = new KVRSpyView(&live, {}, window.get());
        spy->show();
        spy->setParent(nullptr);
        delete spy;
    }
    EXPECT_EQ(*record, QStringList({"added", "removed"}));

    // ...and with the delegate gone, nothing reaches it.
    record->clear();
    auto recorder = std::make_unique<SharedRecorder>(record);
    auto* spy = new KVRSpyView(recorder.get(), {}, window.get());
    recorder.reset();
    spy->show();              // would tell a freed delegate it arrived
    spy->setParent(nullptr);  // and that it left
    delete spy;
    EXPECT_TRUE(record->isEmpty()) << record->join(',').toStdString();
}

}  // namespace
