// Alerts of the real platform layer on the offscreen platform: message
// boxes that are not modal, plain text, buttons in order, the pressed
// button's index, and an Escape that never runs the action button.
#include "app/SystemAppPlatform.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>

#include <gtest/gtest.h>

TEST(SystemAppPlatformAlert, NonModalPlainTextWithButtonsInOrderAndSafeEscape)
{
    struct Case {
        QStringList buttons;
        int press;
        QString escape;  // empty: Escape answers nothing
    };
    const Case cases[] = {
        {{}, 0, "OK"},
        {{"Stop", "Try again"}, 1, "Stop"},
        {{"Install", "Cancel"}, 0, "Cancel"},
        {{"Close", "Submit diagnostic information"}, 1, "Close"},
        {{"Yes", "Maybe"}, 1, ""},
    };
    for (const Case& c : cases) {
        std::vector<int> answers;
        QPointer<QMessageBox> box = SystemAppPlatform::presentAlert(
            {AppAlert::Style::Warning, "<b>Living room</b>", "Failed playback at <i>TV</i>.", c.buttons},
            [&](int b) { answers.push_back(b); });
        ASSERT_FALSE(box.isNull());
        EXPECT_FALSE(box->isModal());
        EXPECT_EQ(box->windowModality(), Qt::NonModal);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), "<b>Living room</b>");
        EXPECT_EQ(box->informativeText(), "Failed playback at <i>TV</i>.");
        const QStringList expected = c.buttons.isEmpty() ? QStringList{"OK"} : c.buttons;
        QList<QAbstractButton*> buttons;
        for (const QString& title : expected)
            for (QAbstractButton* b : box->buttons())
                if (b->text() == title) buttons << b;
        ASSERT_EQ(buttons.size(), expected.size());
        EXPECT_EQ(box->escapeButton() ? box->escapeButton()->text() : QString(), c.escape);
        buttons[c.press]->click();
        EXPECT_EQ(answers, std::vector<int>({c.press}));
        if (box) box->close();
    }
}
