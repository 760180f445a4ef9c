// The properties dialog over a recording view: permission numbers both ways,
// what one and several items show, the check boxes and the CHMOD box in
// step, mixed boxes for several items changing only what the user set,
// rename, a CHMOD text that cannot be used, and the dialog's failures.
// Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include "support/pinned_format.h"
#include "support/temp_dir.h"
#include "support/test_site.h"
#include "ui/confirm_dialog.h"
#include "ui/properties_dialog.h"
#include "util/dates.h"
#include "util/sizes.h"

namespace ferlo::test {
namespace {

using ui::IPropertiesView;
using ui::TdlgProperties;

constexpr TItemAttributes kFolder = 0x0001;

class RecordingView : public IPropertiesView {
 public:
  std::vector<TItem> SelectedItems() override { return items; }
  std::string ShownFolder() override { return folder; }
  TSiteInformation *Site() override { return site; }
  bool RenameItem(const std::string &oldName, const std::string &newName) override {
    renames.emplace_back(oldName, newName);
    return renameAccepts;
  }
  bool SetItemAttributes(const std::vector<TAttributeChange> &list) override {
    for (const TAttributeChange &c : list) changes.emplace_back(c.Names, c.Attributes);
    ++calls;
    return true;
  }

  std::vector<TItem> items;
  std::string folder = "/pub/";
  TSiteInformation *site = nullptr;
  bool renameAccepts = true;
  int calls = 0;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::pair<std::vector<std::string>, TItemAttributes>> changes;
};

TItemAttributes Mode(int chmod) { return ui::ChmodToAttributes(chmod); }

TEST(PermissionNumbers, BothWays) {
  struct Row {
    int chmod;
    TItemAttributes attributes;
  };
  const Row rows[] = {{0, 0},          {644, 0x012C}, {755, 0x05BC}, {777, 0x07FC}, {600, 0x000C},
                      {1, 0x0400},    {10, 0x0080},  {400, 0x0004}, {421, 0x0444}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.chmod);
    EXPECT_EQ(ui::ChmodToAttributes(row.chmod), row.attributes);
    EXPECT_EQ(ui::AttributesToChmod(row.attributes), row.chmod);
  }
  // Only the nine permission bits count.
  EXPECT_EQ(ui::AttributesToChmod(0x012C | kFolder | 0x0002 | 0x0800), 644);
}

TEST(PermissionNumbers, ChmodTexts) {
  struct Row {
    const char *text;
    int value;
  };
  const Row rows[] = {{"644", 644}, {" 755 ", 755}, {"000", 0},  {"007", 7},   {"78", -1}, {"800", -1},
                      {"9", -1},    {"6440", -1},   {"", -1},    {"6 4", -1},  {"+64", -1}, {"689", -1},
                      {"abc", -1},  {"-64", -1}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ui::ParseChmodText(row.text), row.value);
  }
}

TEST(PropertiesTexts, Sizes) {
  PinnedFormatSettings pinned;
  EXPECT_EQ(ui::PropertiesSizeText(0), "0 bytes");
  EXPECT_EQ(ui::PropertiesSizeText(1023), "1,023 bytes");
  EXPECT_EQ(ui::PropertiesSizeText(2048), "2KB (2,048 bytes)");
  // The short form's decimal point is the C library's here (Qt set the
  // process locale), so it is taken as the size helper writes it.
  EXPECT_EQ(ui::PropertiesSizeText(5000000000LL).toStdString(),
            FormatSize(false, false, false, 5000000000LL) + " (5,000,000,000 bytes)");
  EXPECT_EQ(ui::FileTypeName("docs", true), "File Folder");
  EXPECT_FALSE(ui::FileTypeName("notes.txt", false).isEmpty());
}

class PropertiesDialogTest : public ::testing::Test {
 protected:
  // Runs the dialog; act works on it once its modal loop runs. A dialog the
  // test forgot to close fails the test instead of hanging it.
  int Run(std::function<void(TdlgProperties &)> act) {
    TdlgProperties dialog;
    dialog.Setup(&view_, 0);
    QTimer::singleShot(0, &dialog, [&] {
      QTimer::singleShot(20000, &dialog, [&] {
        ADD_FAILURE() << "the dialog was never closed";
        dialog.done(ui::mrCancel);
      });
      act(dialog);
    });
    return dialog.exec();
  }
  static QString Chmod(TdlgProperties &d) { return d.edtCHMOD->text(); }
  // The nine boxes as "rwxr-xr-x", with "?" for a mixed one.
  static std::string Boxes(TdlgProperties &d) {
    std::string s;
    const char letters[] = "rwx";
    for (int row = 0; row < 3; ++row)
      for (int column = 0; column < 3; ++column) {
        const Qt::CheckState state = d.cbAttrib[row][column]->checkState();
        s += state == Qt::PartiallyChecked ? '?' : state == Qt::Checked ? letters[column] : '-';
      }
    return s;
  }

  PinnedFormatSettings pinned_;
  RecordingView view_;
};

TEST_F(PropertiesDialogTest, OneFileShowsItsPropertiesAndKeepsBoxesAndChmodInStep) {
  const double date = 45000.5;
  view_.items = {{"notes.txt", "", 2048, date, Mode(644)}};
  std::string boxesAfterTyping, boxesAfter78, boxesAfterClick;
  QString chmodAfterClick;
  bool applyAtStart = true, applyAfterTyping = false;
  const int result = Run([&](TdlgProperties &d) {
    EXPECT_EQ(d.windowTitle(), "notes.txt Properties");
    EXPECT_EQ(d.pgctrlMain->tabText(0), "General");
    EXPECT_EQ(d.edtName->text(), "notes.txt");
    EXPECT_FALSE(d.edtName->isReadOnly());
    EXPECT_EQ(d.edtType->text(), ui::FileTypeName("notes.txt", false));
    EXPECT_EQ(d.edtLocation->text(), "/pub/") << "an entry without its own folder is in the view's";
    EXPECT_EQ(d.edtSize->text(), "2KB (2,048 bytes)");
    EXPECT_EQ(d.edtDate->text().toStdString(), FormatLongDateTime("", date));
    EXPECT_EQ(Boxes(d), "rw-r--r--");
    EXPECT_EQ(Chmod(d), "644");
    EXPECT_EQ(d.btnApply->text(), "&Apply");
    EXPECT_EQ(d.btnOK->text(), "OK");
    EXPECT_EQ(d.btnCancel->text(), "Cancel");
    EXPECT_EQ(d.lblCHMODValue->text(), "CHMOD Value:");
    EXPECT_EQ(d.lblDate->text(), "Modified:");
    EXPECT_TRUE(d.edtCHMOD->isEnabled());
    applyAtStart = d.btnApply->isEnabled();
    // Typing 755: the boxes follow.
    d.edtCHMOD->selectAll();
    QTest::keyClicks(d.edtCHMOD, "755");
    boxesAfterTyping = Boxes(d);
    applyAfterTyping = d.btnApply->isEnabled();
    // Two characters, or 800, change nothing.
    for (const char *text : {"78", "800"}) {
      d.edtCHMOD->setText(text);
      EXPECT_EQ(Boxes(d), "rwxr-xr-x") << text;
      EXPECT_EQ(d.Attributes, Mode(755)) << text;
    }
    d.edtCHMOD->setText("755");
    // A click on group write: the number follows.
    QTest::mouseClick(d.CheckBoxFor(iaGroupWrite), Qt::LeftButton);
    boxesAfterClick = Boxes(d);
    chmodAfterClick = Chmod(d);
    QTest::mouseClick(d.btnOK, Qt::LeftButton);
  });
  EXPECT_EQ(result, ui::mrOK);
  EXPECT_FALSE(applyAtStart);
  EXPECT_EQ(boxesAfterTyping, "rwxr-xr-x");
  EXPECT_TRUE(applyAfterTyping);
  EXPECT_EQ(boxesAfterClick, "rwxrwxr-x");
  EXPECT_EQ(chmodAfterClick, "775");
  // OK applied what was pending, once.
  ASSERT_EQ(view_.changes.size(), 1u);
  EXPECT_EQ(view_.changes[0].first, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(view_.changes[0].second, Mode(775));
  EXPECT_TRUE(view_.renames.empty());
}

TEST_F(PropertiesDialogTest, AFolderLosesItsFolderBitWhenABoxIsClicked) {
  view_.items = {{"docs", "/srv/", 0, 45000.25, static_cast<TItemAttributes>(kFolder | Mode(755))}};
  TItemAttributes after = 0;
  Run([&](TdlgProperties &d) {
    EXPECT_EQ(d.edtType->text(), "File Folder");
    EXPECT_EQ(d.edtLocation->text(), "/srv/");
    EXPECT_EQ(d.edtSize->text(), "0 bytes");
    EXPECT_EQ(Chmod(d), "755");
    QTest::mouseClick(d.CheckBoxFor(iaAllExecute), Qt::LeftButton);
    after = d.Attributes;
    EXPECT_EQ(Chmod(d), "754");
    d.btnApply->click();
    EXPECT_FALSE(d.btnApply->isEnabled());
    d.done(ui::mrCancel);
  });
  EXPECT_EQ(after, Mode(754));
  ASSERT_EQ(view_.changes.size(), 1u) << "Apply queued, Cancel afterwards took nothing back";
  EXPECT_EQ(view_.changes[0].second, Mode(754));
}

TEST_F(PropertiesDialogTest, RenameThroughApplyAndOK) {
  view_.items = {{"old.txt", "", 5, 45000.5, Mode(644)}};
  // Apply enables only for a real change of the name.
  const int result = Run([&](TdlgProperties &d) {
    d.edtName->setText("");
    EXPECT_FALSE(d.btnApply->isEnabled()) << "an empty name is no change";
    d.edtName->setText("old.txt");
    EXPECT_FALSE(d.btnApply->isEnabled());
    d.edtName->setText("Old.txt");
    EXPECT_TRUE(d.btnApply->isEnabled()) << "names compare exactly";
    d.btnApply->click();
    EXPECT_EQ(d.NameBeforeEdit, "Old.txt");
    // A second rename starts from the accepted name.
    d.edtName->setText("new.txt");
    QTest::keyClick(d.edtName, Qt::Key_Return);
  });
  EXPECT_EQ(result, ui::mrOK) << "Enter is the OK button's";
  EXPECT_EQ(view_.renames,
            (std::vector<std::pair<std::string, std::string>>{{"old.txt", "Old.txt"}, {"Old.txt", "new.txt"}}));
  EXPECT_TRUE(view_.changes.empty()) << "the name alone changes no attributes";

  // A refused rename keeps the old name for the next try.
  view_.renames.clear();
  view_.renameAccepts = false;
  Run([&](TdlgProperties &d) {
    d.edtName->setText("x.txt");
    d.btnApply->click();
    EXPECT_EQ(d.NameBeforeEdit, "old.txt");
    d.done(ui::mrCancel);
  });
  EXPECT_EQ(view_.renames.size(), 1u);
}

TEST_F(PropertiesDialogTest, SeveralItemsShowMixedStatesAndChangeOnlyWhatTheUserSet) {
  view_.items = {{"a.txt", "/one/", 100, 45000.5, Mode(644)},
                 {"b.sh", "/two/", 2000, 45001.5, Mode(755)},
                 {"c.txt", "/one/", 10, 45000.5, Mode(600)}};
  int result = Run([&](TdlgProperties &d) {
    EXPECT_EQ(d.windowTitle(), "a.txt, ... Properties");
    EXPECT_EQ(d.edtName->text(), "3 Files, 0 Folders");
    EXPECT_TRUE(d.edtName->isReadOnly());
    EXPECT_EQ(d.edtName->focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(d.edtLocation->text(), "Multiple Folders");
    EXPECT_EQ(d.edtDate->text(), "Multiple Dates");
    EXPECT_EQ(d.edtSize->text(), "2KB (2,110 bytes)");
    EXPECT_EQ(d.edtType->text(), "Multiple Types");
    // Owner read and write are common to all; the rest differs.
    EXPECT_EQ(Boxes(d), "rw??-??-?");
    EXPECT_EQ(Chmod(d), "") << "no single number for mixed items";
    // The user sets everyone's read on and group's read off.
    QCheckBox *allRead = d.CheckBoxFor(iaAllRead), *groupRead = d.CheckBoxFor(iaGroupRead);
    while (allRead->checkState() != Qt::Checked) QTest::mouseClick(allRead, Qt::LeftButton);
    while (groupRead->checkState() != Qt::Unchecked) QTest::mouseClick(groupRead, Qt::LeftButton);
    EXPECT_EQ(Boxes(d), "rw?--?r-?");
    EXPECT_TRUE(d.btnApply->isEnabled());
    QTest::mouseClick(d.btnOK, Qt::LeftButton);
  });
  EXPECT_EQ(result, ui::mrOK);
  // 644 -> 604, 755 -> 715, 600 -> 604: each keeps its own other bits.
  std::map<TItemAttributes, std::vector<std::string>> got;
  for (const auto &[names, attributes] : view_.changes) got[attributes] = names;
  EXPECT_EQ(got, (std::map<TItemAttributes, std::vector<std::string>>{{Mode(604), {"a.txt", "c.txt"}},
                                                                       {Mode(715), {"b.sh"}}}));
  EXPECT_EQ(view_.calls, 1) << "all of it in one request";
  EXPECT_TRUE(view_.renames.empty());

  // Typing a number sets all nine for all of them.
  view_.changes.clear();
  view_.items = {{"a.txt", "/one/", 1, 45000.5, Mode(644)}, {"d", "/one/", 0, 45000.5, kFolder | Mode(700)}};
  Run([&](TdlgProperties &d) {
    EXPECT_EQ(d.edtName->text(), "1 Files, 1 Folders");
    EXPECT_EQ(d.edtLocation->text(), "/one/");
    EXPECT_EQ(d.edtDate->text().toStdString(), FormatLongDateTime("", 45000.5));
    d.edtCHMOD->setText("750");
    EXPECT_EQ(Boxes(d), "rwxr-x---");
    d.btnApply->click();
    d.done(ui::mrCancel);
  });
  ASSERT_EQ(view_.changes.size(), 1u);
  EXPECT_EQ(view_.changes[0].first, (std::vector<std::string>{"a.txt", "d"}));
  EXPECT_EQ(view_.changes[0].second, Mode(750));
}

TEST_F(PropertiesDialogTest, ACHMODTextThatCannotBeUsedIsRefusedWithAHint) {
  view_.items = {{"notes.txt", "", 5, 45000.5, Mode(644)}};
  struct Row {
    const char *text, *boxes;
  };
  // Typed key by key: "644" on the way to "6440" was a number the boxes took.
  for (const auto &[text, wantBoxes] : {Row{"9", "rwxr--r--"}, Row{"6440", "rw-r--r--"}, Row{"", "rwxr--r--"},
                                        Row{"68", "rwxr--r--"}}) {
    SCOPED_TRACE(text);
    view_.changes.clear();
    bool hintShown = false, stillOpen = false;
    std::string boxes;
    const int result = Run([&](TdlgProperties &d) {
      // A box click first, so there is something that OK would apply.
      QTest::mouseClick(d.CheckBoxFor(iaOwnerExecute), Qt::LeftButton);
      d.edtCHMOD->selectAll();
      QTest::keyClick(d.edtCHMOD, Qt::Key_Delete);
      QTest::keyClicks(d.edtCHMOD, text);
      QTest::mouseClick(d.btnOK, Qt::LeftButton);
      stillOpen = d.isVisible();
      hintShown = d.lblCHMODHint->isVisibleTo(&d);
      boxes = Boxes(d);
      d.btnApply->click();
      d.done(ui::mrCancel);
    });
    EXPECT_EQ(result, ui::mrCancel);
    EXPECT_TRUE(stillOpen) << "OK is refused";
    EXPECT_TRUE(hintShown);
    EXPECT_EQ(boxes, wantBoxes) << "the boxes keep what was set";
    EXPECT_TRUE(view_.changes.empty()) << "nothing is queued";
  }
}

TEST_F(PropertiesDialogTest, WithoutChmodSupportThePermissionControlsAreOff) {
  TempDir dir;
  TSiteInformation *site = MakeLoopbackTestSite(dir.path());
  ASSERT_NE(site, nullptr);
  view_.site = site;
  view_.items = {{"notes.txt", "", 5, 45000.5, Mode(644)}};
  struct Row {
    TUnsupportedFeatures unsupported;
    bool enabled;
  };
  for (const Row &row : {Row{0, true}, Row{FeatureBit(ufSITE), true}, Row{FeatureBit(ufCHMOD), true},
                         Row{static_cast<TUnsupportedFeatures>(FeatureBit(ufSITE) | FeatureBit(ufCHMOD)), false}}) {
    SCOPED_TRACE(row.unsupported);
    site->UnsupportedFeatures = row.unsupported;
    Run([&](TdlgProperties &d) {
      EXPECT_EQ(d.edtCHMOD->isEnabled(), row.enabled);
      EXPECT_EQ(d.lblOwner->isEnabled(), row.enabled);
      EXPECT_EQ(d.CheckBoxFor(iaAllWrite)->isEnabled(), row.enabled);
      EXPECT_TRUE(d.edtName->isEnabled()) << "rename stays possible";
      d.done(ui::mrCancel);
    });
  }
  site->Release();
  GlobalOptionsShutdown();
}

TEST_F(PropertiesDialogTest, NoViewAndNoSelection) {
  // No view: an error at show time, which ShowDialog answers with 0.
  EXPECT_EQ(ui::ShowDialog([] { return new TdlgProperties; }, nullptr, nullptr), 0);
  int32_t negative = -1;
  EXPECT_EQ(ui::ShowDialog([] { return new TdlgProperties; }, &view_, &negative), 0);
  // Nothing selected: Cancel at once, nothing shown.
  view_.items.clear();
  TdlgProperties dialog;
  dialog.Setup(&view_, 0);
  EXPECT_EQ(dialog.exec(), ui::mrCancel);
  EXPECT_FALSE(dialog.isVisible());
}

// PNGs of both dialogs for the README (scripts/screenshots.sh runs this under
// Xvfb); on the offscreen platform they go to the build folder.
TEST_F(PropertiesDialogTest, ScreenshotsOfTheDialogs) {
  const QString chosen = qEnvironmentVariable("FERLO_SCREENSHOT_DIR");
  const QString folder = chosen.isEmpty() ? QString(FERLO_BINARY_DIR) + "/screenshots" : chosen;
  ASSERT_TRUE(QDir().mkpath(folder));
  auto save = [&](QWidget &w, const char *name) {
    QCoreApplication::processEvents();
    const QPixmap shot = w.grab();
    ASSERT_FALSE(shot.isNull());
    const QString file = folder + "/" + name + ".png";
    ASSERT_TRUE(shot.save(file)) << file.toStdString();
    EXPECT_GT(QFileInfo(file).size(), 0);
  };
  view_.items = {{"report.pdf", "", 2482191, 46374.6423, Mode(644)}};
  Run([&](TdlgProperties &d) {
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&d));
    QTest::mouseClick(d.CheckBoxFor(iaGroupWrite), Qt::LeftButton);
    save(d, "properties");
    d.done(ui::mrCancel);
  });
  GlobalOptions().ConfirmationPeriod = 10;
  ui::TfrmConfirm form("Confirm File Replace",
                       "The file \"report.pdf\" already exists on the server.\nDo you want to replace it?",
                       {6, 10, 7, 9, 2}, 0, cmCollisionActionUpload, 6);
  form.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&form));
  form.Timer->stop();
  save(form, "confirm");
  form.done(2);
  GlobalOptionsShutdown();
}

}  // namespace
}  // namespace ferlo::test
