// The view helpers of KVRCommon over real widgets (offscreen platform): the
// web-view clean-up, the hierarchy dumps as logged, and the file names the
// image dumps form (and nothing written to disk).
#include "KVRCommon/KVRCommon.h"
#include "KVRCommon/KVRLog.h"
#include "platform/settings/Paths.h"

#include <QDir>
#include <QDirIterator>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

// Stands for the engine's view: the helpers know it by class name only.
class QWebEngineView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

namespace {

// Formats a pointer as lowercase hex after 0x, the form from which the expected descriptions and
// file names are built.
QString hex(const void* p)
{
    return QStringLiteral("0x") + QString::number(quintptr(p), 16);
}

// A web view built of plain widgets: its first child holds the decorations
// and then the content.
struct PlainWebView {
    QWidget root;
    // root's first child is scroller, whose children CleanupWebView hides; sibling and its three
    // children check that nothing past the first child is touched.
    QWidget* scroller = new QWidget(&root);
    QWidget* sibling = new QWidget(&root);
    std::vector<QWidget*> inside;
    std::vector<QWidget*> siblingChildren;
    explicit PlainWebView(int children)
    {
        for (int i = 0; i < children; ++i) inside.push_back(new QWidget(scroller));
        for (int i = 0; i < 3; ++i) siblingChildren.push_back(new QWidget(sibling));
    }
    // Gives the hidden flag of each scroller child in creation order, for comparison with the
    // expected pattern.
    std::vector<bool> hidden() const
    {
        std::vector<bool> h;
        for (QWidget* w : inside) h.push_back(w->isHidden());
        return h;
    }
};

struct LogTap {
    QStringList lines;
    LogTap()
    {
        // Sends every log line into lines while the tap lives; the destructor removes the tap so
        // later code logs normally.
        KVRLogSetTapForTesting([this](const QString& line) { lines << line; });
    }
    ~LogTap() { KVRLogSetTapForTesting({}); }
};

struct ImageDumpTap {
    QStringList names;
    ImageDumpTap()
    {
        // Collects the names that image dumps form; while the tap is set, the test expects nothing
        // to be written under the documents folder.
        KVRCommon::setImageDumpTapForTesting([this](const QString& name, const QSize&) { names << name; });
    }
    ~ImageDumpTap() { KVRCommon::setImageDumpTapForTesting({}); }
};

}  // namespace

TEST(KVRCommonViews, CleanupWebViewHidesTheFirstTenChildrenOfTheFirstChild)
{
    // Twelve children: the first ten go, the content after them stays.
    PlainWebView twelve(12);
    KVRCommon::CleanupWebView(&twelve.root);
    // Children 0 to 9 are expected hidden, while 10 and 11 stay visible.
    std::vector<bool> expected(12, true);
    expected[10] = expected[11] = false;
    EXPECT_EQ(twelve.hidden(), expected);
    EXPECT_FALSE(twelve.scroller->isHidden());
    for (QWidget* w : twelve.siblingChildren) EXPECT_FALSE(w->isHidden());

    // Fewer than ten: all of them.
    PlainWebView four(4);
    KVRCommon::CleanupWebView(&four.root);
    EXPECT_EQ(four.hidden(), std::vector<bool>(4, true));

    // No children, or no view: nothing happens.
    QWidget empty;
    KVRCommon::CleanupWebView(&empty);
    KVRCommon::CleanupWebView(nullptr);
}

TEST(KVRCommonViews, CleanupWebViewLeavesTheEnginesWidgetsAlone)
{
    // The engine's view itself: its first child is the render widget,
    // whose children must stay.
    QWebEngineView engine;
    // Neither a QWebEngineView itself nor a container whose first child is one may have its render
    // widgets hidden.
    auto* render = new QWidget(&engine);
    auto* inner = new QWidget(render);
    KVRCommon::CleanupWebView(&engine);
    EXPECT_FALSE(render->isHidden());
    EXPECT_FALSE(inner->isHidden());

    // A host's container whose first child is the engine's view.
    QWidget container;
    auto* view = new QWebEngineView(&container);
    auto* renderWidget = new QWidget(view);
    KVRCommon::CleanupWebView(&container);
    EXPECT_FALSE(view->isHidden());
    EXPECT_FALSE(renderWidget->isHidden());
}

TEST(KVRCommonViews, HierarchyDumpsLogEveryViewIndentedByLevel)
{
    QWidget root;
    root.setObjectName("root");
    root.setGeometry(0, 0, 320, 200);
    auto* panel = new QWidget(&root);
    panel->setGeometry(10, 20, 100, 50);
    auto* button = new QPushButton(panel);
    button->setObjectName("cast");
    button->setGeometry(1, 2, 30, 40);
    button->hide();
    auto* slider = new QSlider(&root);
    slider->setGeometry(5, 150, 200, 20);

    const QString r = KVRCommon::describeView(&root);
    const QString p = KVRCommon::describeView(panel);
    const QString b = KVRCommon::describeView(button);
    const QString s = KVRCommon::describeView(slider);
    // A description gives the class, the address and the frame as (x y; width height). The name
    // follows only when one is set, and hidden only when the view is hidden, as the panel's
    // shorter form shows.
    EXPECT_EQ(b, QStringLiteral("<QPushButton: %1; frame = (1 2; 30 40); name = 'cast'; hidden = YES>").arg(hex(button)));
    EXPECT_EQ(p, QStringLiteral("<QWidget: %1; frame = (10 20; 100 50)>").arg(hex(panel)));

    {
        LogTap tap;
        KVRCommon::dumpViewHierarchy(&root);
        ASSERT_EQ(tap.lines.size(), 1);
        // The whole dump arrives as one log line: a header, then each view on its own line, walked
        // depth first with children in creation order and three more spaces per level.
        const QString expected = QStringLiteral("\ndumping view hierarchy of ") + r + "\n" + r + "\n   " + p +
                                 "\n      " + b + "\n   " + s + "\n";
        EXPECT_TRUE(tap.lines[0].endsWith(expected)) << tap.lines[0].toStdString();
        // The line begins with a log prefix, so only its end is compared exactly.
        EXPECT_TRUE(tap.lines[0].startsWith("[KVRCommon")) << tap.lines[0].toStdString();
    }
    {
        LogTap tap;
        KVRCommon::dumpSuperviewHierarchy(button);
        ASSERT_EQ(tap.lines.size(), 1);
        const QString expected =
            QStringLiteral("\ndumping superview hierarchy of ") + b + "\n" + b + "\n   " + p + "\n      " + r + "\n";
        EXPECT_TRUE(tap.lines[0].endsWith(expected)) << tap.lines[0].toStdString();
    }

    // The walks append to the text they are given, from the given indent.
    QString desc = "head\n";
    // The given prefix starts every line, and the three-space indent per level is added after it.
    KVRCommon::dumpViewPrefixDesc(panel, "> ", desc);
    EXPECT_EQ(desc, "head\n> " + p + "\n>    " + b + "\n");
    desc.clear();
    KVRCommon::dumpSuperviewPrefixDesc(panel, "", desc);
    EXPECT_EQ(desc, p + "\n   " + r + "\n");
}

TEST(KVRCommonViews, ImageDumpsOnlyFormFileNames)
{
    const QString documents = Paths::documentsFolder();
    auto filesInDocuments = [&] {
        QStringList files;
        QDirIterator it(documents, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) files << it.next();
        return files;
    };
    // Snapshot of the files already present, so the check after the dumps compares against them.
    const QStringList before = filesInDocuments();

    QPushButton button;
    QPixmap icon(48, 48);
    icon.fill(Qt::red);
    button.setIcon(QIcon(icon));
    button.setIconSize(QSize(44, 44));
    QPushButton plain;
    QSlider slider;

    ImageDumpTap tap;
    QString desc = "unchanged";
    KVRCommon::dumpButtonPrefixDesc(&button, "   ", desc);
    KVRCommon::dumpButtonImagesForStateSuffix(&plain, KVRControlState::Highlighted, "Highlighted");
    KVRCommon::dumpSliderImagesForStateSuffix(&slider, KVRControlState::Normal, "Normal");
    KVRCommon::dumpSliderPrefixDesc(&slider, "", desc);
    KVRCommon::saveImageToDocumentsWithObjectSuffix(QImage(7, 3, QImage::Format_ARGB32), &slider, std::nullopt);

    const QString b = hex(&button), p = hex(&plain), s = hex(&slider);
    // Names follow _Class-address-WxH-state, with a -bg entry for each button's background. A
    // button with no icon reports 0x0, the slider gives maxtrack, mintrack and thumb images, and
    // an image saved with no suffix ends at its size, 7x3.
    EXPECT_EQ(tap.names, (QStringList{
                             "_QPushButton-" + b + "-44x44-Normal",
                             "_QPushButton-" + b + "-0x0-Normal-bg",
                             "_QPushButton-" + p + "-0x0-Highlighted",
                             "_QPushButton-" + p + "-0x0-Highlighted-bg",
                             "_QSlider-" + s + "-0x0-Normal-maxtrack",
                             "_QSlider-" + s + "-0x0-Normal-mintrack",
                             "_QSlider-" + s + "-0x0-Normal-thumb",
                             "_QSlider-" + s + "-7x3",
                         }));
    // Neither dumpButtonPrefixDesc nor dumpSliderPrefixDesc is expected to append anything to
    // desc.
    EXPECT_EQ(desc, "unchanged");
    // Nothing reached the disk.
    EXPECT_EQ(filesInDocuments(), before);
}

#include "ViewHelpersTest.moc"
