/*
 * Holds the program's settings as one tree of objects and gives each settings class a property
 * table that names its fields, their defaults and when a value is worth storing. TGlobalOptions is
 * the root: its table nests those of the sub-objects, which its constructor creates before
 * anything is read. GlobalOptions() makes the process-wide object on first use, with a file name
 * from SetOptionsFileName, the registry or the library's own path, and GlobalOptionsShutdown()
 * takes it down again. Around the data sit the actions that depend on it, such as starting
 * external programs, picking an application by file mask and removing temporary files. One mutex
 * guards the file name and the object's creation and end, while the list of temporary files has
 * the object's own lock.
 */
#include "storage/global_options.h"

#include "platform/process.h"


#include <atomic>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/hooks.h"
#include "rtl/debug_log.h"
#include "rtl/library_info.h"
#include "rtl/stream.h"
#include "storage/site_information.h"
#include "storage/site_information_defaults.h"
#include "storage/site_information_props.h"
#include "storage/site_store.h"
#include "util/masks.h"
#include "util/sizes.h"
#include "util/texts.h"

extern char** environ;

namespace ferlo {

// These lists carry no numbers, so a name's position is all that ties it to an enum value. Add or
// move a name only together with the enum, or settings will be read and written under the wrong
// name.
const TEnumNames CollisionActionNames{{"caRename", "caOverwrite", "caSkip", "caResume", "caCancel", "caUnknown"}};
const TEnumNames DoubleClickActionNames{
    {"daNone", "daProperties", "daTransfer", "daView", "daEdit", "daOpen", "daDefault"}};
const TEnumNames QueueItemToKeepNames{{"qiCopy", "qiMove", "qiDelete", "qiRename", "qiCreateFolder", "qiListFolder",
                                       "qiView", "qiModifyAttribs", "qiCustomCommand", "qiBackup", "qiRestore"}};
const TEnumNames ConfirmationNames{{"cmNone", "cmCollisionActionDownload", "cmCollisionActionUpload", "cmDelete",
                                    "cmMove", "cmMoveSkippedFiles", "cmDisconnect", "cmCompletionAction", "cmQuit",
                                    "cmDisconnectOffLine", "cmAutoOnLine", "cmBrowseOffline",
                                    "cmAssociateSiteProfiles"}};
const TEnumNames CompletionActionNames{{"caGoOffLine", "caDisconnect", "caHangUpIfDialed", "caHangUp", "caQuit",
                                        "caLogOffUser", "caShutDownPC", "caRebootPC", "caPowerOffPC"}};
const TEnumNames TransferModeNames{{"tmAuto", "tmASCII", "tmBinary", "tmEBCDIC", "tmLocal"}};

namespace {

const TEnumNames kResumableFilesNames{{"rfNone", "rfBinary", "rfAll"}};
const TEnumNames kStartupActionNames{{"saDoNothing", "saShowSiteManager", "saShowURLDialog"}};
const TEnumNames kStartupSitesNames{{"ssNone", "ssLastSession", "ssPrompt"}};
const TEnumNames kClickModeNames{{"cmSingle", "cmDouble"}};
const TEnumNames kUnderlineModeNames{{"umNever", "umHotOnly", "umAlways"}};
const TEnumNames kManagerPositionNames{{"mpTopDock", "mpBottomDock", "mpUndocked"}};
const TEnumNames kViewTypeNames{{"vtNone", "vtLocal", "vtServer"}};
const TEnumNames kViewStyleExNames{{"vseLargeIcons", "vseSmallIcons", "vseList", "vseDetails"}};
const TEnumNames kViewStyleNames{{"vsIcon", "vsSmallIcon", "vsList", "vsReport"}};
const TEnumNames kClipMonDefFolderTypeNames{{"dfCurrent", "dfPrompt", "dfCustom"}};
const TEnumNames kSizeLimitTypeNames{{"sltNone", "sltEqual", "sltAtMost", "sltAtLeast"}};
const TEnumNames kDateLimitTypeNames{{"dltNone", "dltLastMonths", "dltLastDays", "dltRange"}};
const TEnumNames kInternetProtocolNames{
    {InternetProtocolNames[0], InternetProtocolNames[1], InternetProtocolNames[2], InternetProtocolNames[3]}};

// The length is given because the text holds zero bytes: built from the bare literal, the string
// would end at the first of them and have 4 bytes instead of 9.
const std::string kDefaultServerColumns("\x03\x04\x05\x06\x00\x00\x00\x00\x00", 9);
const std::string kDefaultSearchColumns("\x02\x03\x04\x05\x00\x00\x00\x00\x00", 9);

// SetDefaults copies these masks into the ASCII list, which IsASCIIFile then consults. They are
// starting values only, since the "ASCIIFiles" property lets a settings file supply its own.
constexpr const char* kASCIIMasks[] = {"*.1st", "*.asc", "*.asi",  "*.asp", "*.c",    "*.cfm",   "*.cgi",  "*.cpp",
                                       "*.css", "*.dis", "*.diz",  "*.h",   "*.htm",  "*.html",  "*.js",   "*.jsp",
                                       "*.nfo", "*.php", "*.php*", "*.pl",  "*.shtm", "*.shtml", "*.text", "*.txt"};
constexpr const char* kViewableMasks[] = {"*.asi", "*.asp", "*.avi",  "*.bmp",  "*.cfm",   "*.css",
                                          "*.gif", "*.jsp", "*.htm",  "*.html", "*.jpg",   "*.js",
                                          "*.mht", "*.php", "*.php*", "*.png",  "*.shtml", "*.txt"};

// Gives the text after the last slash: "/tmp/a.txt" becomes "a.txt", a name without a slash comes
// back whole, and a path that ends in a slash gives an empty name.
std::string FileNamePart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The result can be used as a folder in each case: "/tmp/a.txt" gives "/tmp", "/a.txt" gives "/"
// rather than an empty text, and a bare "a.txt" gives "." for the current folder.
std::string FolderPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The extension passed in must bring its own dot. "/opt/libferlo.so" with ".cfg" gives
// "/opt/libferlo.cfg".
std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder name, not to an extension. "/opt/app.d/ferlo"
  // with ".cfg" therefore becomes "/opt/app.d/ferlo.cfg"; without the slash test it would be cut
  // to "/opt/app.cfg".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + ext;
  return path.substr(0, dot) + ext;
}

// Makes the kind of list used for the ASCII and viewable masks. Because duplicates are ignored,
// SetDefaults may add a mask that is already there without having to look first.
std::unique_ptr<TStringList> SortedList() {
  auto list = std::make_unique<TStringList>();
  list->SetSorted(true);
  list->SetDuplicates(dupIgnore);
  return list;
}

// The words of a parameter text: blanks separate, double quotes group.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // inWord is kept apart from word.empty() so that an empty pair of quotes still counts as a word.
  // The text a "b c" "" gives three words: a, then b c, then an empty one.
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      // A quote only switches the grouping and is dropped from the word, so it may stand in the
      // middle: -n"x y" gives the single word -nx y. If the closing quote is absent, the rest of
      // the text belongs to the last word.
      quoted = !quoted;
      inWord = true;
    } else if (c == ' ' && !quoted) {
      // Several blanks in a row add no empty words, because inWord is already off after the first
      // one.
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(word);
  return words;
}


}  // namespace

// --- Sub-objects --------------------------------------------------------------------

const TPropertyTable& TExecutableOptions::PropertyTable() {
  using T = TExecutableOptions;
  // The table is built once, on the first call, and then shared by all objects of the class; it
  // continues the table of the base class passed to the builder. Stored applies to the property
  // declared just before it, so its position in the chain matters. Here it leaves out
  // DDEAppNotRunning when that is empty or the same as Path. The other tables below follow the
  // same pattern.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
          .String("Path", &T::Path)
          .Boolean("UseDDE", &T::UseDDE, false)
          .String("DDEMessage", &T::DDEMessage)
          .String("DDEApplication", &T::DDEApplication)
          .StringProp(
              "DDEAppNotRunning", [](const T& o) { return o.ddeAppNotRunning_; },
              [](T& o, const std::string& v) { o.ddeAppNotRunning_ = v; })
          .Stored([](const T& o) { return !o.ddeAppNotRunning_.empty() && o.ddeAppNotRunning_ != o.Path; })
          .String("DDETopic", &T::DDETopic)
          .Done();
  return t;
}

// Splits a configured command line into a program and its arguments and puts the file name in.
// With the path "/opt/my ed/ed" -n %1, its program part in quotes, and the file /tmp/a b.txt, the
// program is /opt/my ed/ed and the arguments are -n and /tmp/a b.txt. A path without quotes is
// resolved by looking at which files exist, so its result depends on the disk.
TExecutableOptions::TCommand TExecutableOptions::BuildCommand(const std::string& path, const std::string& fileName) {
  TCommand cmd;
  std::string program = path, params;
  if (!program.empty() && program[0] == '"') {
    program.erase(0, 1);
    size_t quote = program.find('"');
    // Without a closing quote the whole remainder is taken as the program and there are no
    // parameters. With one, the parameters must be copied out before the erase below cuts them
    // off.
    if (quote != std::string::npos) {
      params = program.substr(quote + 1);
      program.erase(quote);
    }
  } else {
    // "C:\Program Files\x.exe -n": words move to the parameters until the
    // rest names a file.
    while (!program.empty() && !platform::FileExists(program)) {
      // Each pass takes the last word off, so the loop ends at the latest when the program is
      // empty. "/usr/bin/vi -n +1" loses "+1", then "-n", and stops at "/usr/bin/vi" if that file
      // exists. If no shorter form names a file, the program ends up empty, which Execute treats
      // as a failure.
      size_t blank = program.find_last_of(' ');
      std::string word = blank == std::string::npos ? program : program.substr(blank + 1);
      program = blank == std::string::npos ? std::string() : program.substr(0, blank);
      // Words come off from the right, so each one goes in front of those taken before, which
      // restores the original order: first "+1", then "-n +1".
      params = params.empty() ? word : word + " " + params;
    }
  }
  cmd.Program = program;
  // The file name is one argument wherever "%1" stands, and is never split or
  // read as options of its own; without a "%1" it comes last.
  bool placed = false;
  // The parameters are split before the file name is put in, so blanks or quotes inside the name
  // cannot break it up. A placeholder may also be part of a longer word: --file=%1 stays one
  // argument.
  for (std::string& word : SplitWords(Trim(params))) {
    size_t p = 0;
    while ((p = word.find("%1", p)) != std::string::npos) {
      word.replace(p, 2, fileName);
      // The search goes on behind the inserted name. If it started again at the same place, a file
      // called "a%1.txt" would be replaced into itself without end.
      p += fileName.size();
      placed = true;
    }
    cmd.Arguments.push_back(word);
  }
  if (!placed) cmd.Arguments.push_back(fileName);
  return cmd;
}

// Starts the program for the file, with the file's folder as its working folder. An empty program,
// a failed start and an exception all end the same way: the user sees a message box and the caller
// gets false. No exception from building or starting the command leaves this method.
bool TExecutableOptions::Execute(const std::string& fileName) const {
  bool ok = false;
  try {
    TCommand cmd;
    if (UseDDE) {
      // No DDE here: the program that would serve the conversation opens the file.
      std::string program = DDEAppNotRunning();
      // The text as a whole must name an existing file here, before BuildCommand has separated any
      // parameters; otherwise Path is used instead.
      if (program.empty() || !platform::FileExists(program)) program = Path;
      cmd = BuildCommand(program, fileName);
    } else {
      cmd = BuildCommand(Path, fileName);
    }
    // The test for an empty program comes first, so StartProcess is not called when BuildCommand
    // found nothing to run.
    ok = !cmd.Program.empty() && platform::StartProcess(cmd.Program, cmd.Arguments, FolderPart(fileName));
  } catch (...) {
    DebugLogCurrentException("TExecutableOptions.Execute(" + fileName + ")", 4);
    ok = false;
  }
  if (!ok)
    platform::MessageBox("An error occurred while executing an external program", "Ferlo", platform::MB_ICONERROR);
  return ok;
}

const TPropertyTable& TSoundEventsOptions::PropertyTable() {
  using T = TSoundEventsOptions;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Boolean("Enabled", &T::Enabled, true)
                                      .String("ConnectionSuccess", &T::ConnectionSuccess)
                                      .String("ConnectionFailure", &T::ConnectionFailure)
                                      .String("ConnectionReset", &T::ConnectionReset)
                                      .String("FileTransferred", &T::FileTransferred)
                                      .String("QueueTransferred", &T::QueueTransferred)
                                      .String("TransferError", &T::TransferError)
                                      .Done();
  return t;
}

// force overrides the Enabled switch and nothing else: an empty name or a file that does not exist
// still gives false without a sound being tried.
bool TSoundEventsOptions::PlaySound(const std::string& soundFile, bool force) const {
  if (!(force || Enabled) || soundFile.empty() || !platform::FileExists(soundFile)) return false;
  return platform::PlaySound(soundFile);
}

const TPropertyTable& TListViewOptions::PropertyTable() {
  using T = TListViewOptions;
  // ClickMode and UnderlineMode are stored only while UseSystemSettings is off, so a file written
  // under the system's settings does not carry them as choices of the user.
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Boolean("AutoSizeColumns", &T::AutoSizeColumns, false)
                                      .Enum("ClickMode", kClickModeNames, &T::ClickMode, cmDouble)
                                      .Stored([](const T& o) { return !o.UseSystemSettings; })
                                      .Enum("DefaultViewStyle", kViewStyleExNames, &T::DefaultViewStyle, vseDetails)
                                      .Boolean("FullRowSelect", &T::FullRowSelect, true)
                                      .Boolean("GridLines", &T::GridLines, false)
                                      .Integer("ThumbnailWidth", &T::ThumbnailWidth, 80)
                                      .Integer("ThumbnailHeight", &T::ThumbnailHeight, 64)
                                      .Integer("ThumbnailSpacingX", &T::ThumbnailSpacingX, 20)
                                      .Integer("ThumbnailSpacingY", &T::ThumbnailSpacingY, 24)
                                      .Enum("UnderlineMode", kUnderlineModeNames, &T::UnderlineMode, umHotOnly)
                                      .Stored([](const T& o) { return !o.UseSystemSettings; })
                                      .Boolean("UseSystemSettings", &T::UseSystemSettings, true)
                                      .Done();
  return t;
}

// Only ClickMode is replaced, and only while UseSystemSettings is on; otherwise the user's own
// choice stays as it is.
void TListViewOptions::ApplySystemSettings() {
  // The desktop's single-click setting has no counterpart here.
  if (UseSystemSettings) ClickMode = cmDouble;
}

const TPropertyTable& TLogOptions::PropertyTable() {
  using T = TLogOptions;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Boolean("AddTimeStamps", &T::AddTimeStamps, false)
                                      .Boolean("AppendToFile", &T::AppendToFile, true)
                                      .Boolean("LoggingToFileEnabled", &T::LoggingToFileEnabled, false)
                                      .Integer("MaxLength", &T::MaxLength, 100)
                                      .String("Path", &T::Path)
                                      .Boolean("StatusOnly", &T::StatusOnly, false)
                                      .Done();
  return t;
}

// Drops lines from the front until the last MaxLength remain: with a limit of 100 and 103 lines,
// the first three go.
void TLogOptions::TrimLog(TStringList& lines) const {
  // Zero or less means no limit. The test also protects the loop below: with a negative limit even
  // an empty list would count as too long, and the loop would go on deleting from it.
  if (MaxLength <= 0) return;
  while (lines.Count() > MaxLength) lines.Delete(0);
}

const TPropertyTable& TDialUpOptions::PropertyTable() {
  using T = TDialUpOptions;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Boolean("Enabled", &T::Enabled, false)
                                      .String("EntryName", &T::EntryName)
                                      .Boolean("UseStoredUserName", &T::UseStoredUserName, true)
                                      .Boolean("UseStoredPassword", &T::UseStoredPassword, true)
                                      .Boolean("UseStoredDomain", &T::UseStoredDomain, true)
                                      .Boolean("UseStoredCallbackNumber", &T::UseStoredCallbackNumber, true)
                                      .Boolean("DontUseCallback", &T::DontUseCallback, false)
                                      .String("UserName", &T::UserName)
                                      .String("Password", &T::Password)
                                      .String("Domain", &T::Domain)
                                      .String("CallbackNumber", &T::CallbackNumber)
                                      .Done();
  return t;
}

const TPropertyTable& TApplicationItem::PropertyTable() {
  using T = TApplicationItem;
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TNamedCollectionItem::PropertyTable()).Object("Options", &T::options_).Done();
  return t;
}

const TPropertyTable& TMaskedAppItem::PropertyTable() {
  using T = TMaskedAppItem;
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TNamedCollectionItem::PropertyTable()).String("Mask", &T::Mask).Done();
  return t;
}

// Goes through the items in the order of the collection and answers the first one whose masks fit,
// so an item with a broad mask hides the ones after it. Only the name is compared, not the folder.
// The result is null if nothing fits, and a found item still belongs to the collection.
TMaskedAppItem* TMaskedAppItems::FindAppForFile(const std::string& fileName) const {
  std::string name = FileNamePart(fileName);
  for (int i = 0; i < Count(); ++i) {
    // A new pointer for each item keeps the masks of one item from being matched for the next.
    std::unique_ptr<TStringList> masks;
    ParseMaskList(Item(i)->Mask, masks);
    if (MatchesMaskList(name, masks.get())) return Item(i);
  }
  return nullptr;
}

// Sets up just the column default, which is a constructor argument of the member. The remaining
// defaults come from the property table when the factory in TBrowserItems calls ResetToDefaults.
TBrowserItem::TBrowserItem(TCollection* collection)
    : TNamedCollectionItem(collection), columnIndexes_(kDefaultServerColumns) {}

const TPropertyTable& TBrowserItem::PropertyTable() {
  using T = TBrowserItem;
  // ColumnIndexes is stored only for a server view whose columns differ from the default; a local
  // view leaves it out. An empty mask and "*.*" are likewise not worth storing.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TNamedCollectionItem::PropertyTable())
          .StringProp("ColumnIndexes", &T::ColumnIndexes, &T::SetColumnIndexes)
          .Stored([](const T& o) { return o.ViewType == vtServer && !o.columnIndexes_.IsDefault(); })
          .String("ColumnWidths", &T::ColumnWidths)
          .Boolean("Activated", &T::Activated, false)
          .String("Mask", &T::Mask)
          .Stored([](const T& o) { return !o.Mask.empty() && o.Mask != "*.*"; })
          .Integer("SortColumn", &T::SortColumn, 1)
          .String("SubTarget", &T::SubTarget)
          .Enum("ViewStyle", kViewStyleExNames, &T::ViewStyle, vseDetails)
          .Enum("ViewType", kViewTypeNames, &T::ViewType, vtLocal)
          .Done();
  return t;
}

// The function given to the base makes the new items and reads the options at that moment, so an
// item gets the defaults in force when it is made. It holds a plain pointer: the options object
// must outlive the calls to it. A null pointer is allowed and leaves the table's defaults.
TBrowserItems::TBrowserItems(TPersistent* owner, const TGlobalOptions* options)
    : TNamedCollection(owner, [options](TCollection* c) -> std::unique_ptr<TCollectionItem> {
        auto item = std::make_unique<TBrowserItem>(c);
        // The reset has to come before the two settings below, since it would otherwise put the
        // table's own defaults back over the view style and columns chosen by the user.
        ResetToDefaults(*item);
        if (options) {
          item->ViewStyle = options->ListViewOptions().DefaultViewStyle;
          item->SetColumnIndexes(options->DefaultServerColumnIndexes());
        }
        return item;
      }) {}

// The options object may still be under construction here; its pointer is handed on to the two
// item factories, which use it when they make an item.
TMainOptions::TMainOptions(const TGlobalOptions* options)
    : leftBrowserItems_(std::make_unique<TBrowserItems>(this, options)),
      rightBrowserItems_(std::make_unique<TBrowserItems>(this, options)) {
  // Comes after both collections exist, because the property table refers to them as well as to
  // the plain fields.
  ResetToDefaults(*this);
}

const TPropertyTable& TMainOptions::PropertyTable() {
  using T = TMainOptions;
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
          .String("CurrentServer", &T::CurrentServer)
          .Collection("LeftBrowserItems", &T::leftBrowserItems_)
          .Integer("LeftTreeHeight", &T::LeftTreeHeight, 200)
          .Integer("LeftTreeWidth", &T::LeftTreeWidth, 150)
          .Integer("LeftViewWidth", &T::LeftViewWidth, 1024)
          .Boolean("LockFolders", &T::LockFolders, false)
          .Boolean("MaximizeRightView", &T::MaximizeRightView, false)
          .String("Placement", &T::Placement)
          .Integer("ProgressWindowTransferRateHeight", &T::ProgressWindowTransferRateHeight, 200)
          .String("ProgressWindowPlacement", &T::ProgressWindowPlacement)
          .Collection("RightBrowserItems", &T::rightBrowserItems_)
          .Integer("RightTreeHeight", &T::RightTreeHeight, 200)
          .Integer("RightTreeWidth", &T::RightTreeWidth, 150)
          .Boolean("ShowMiddleBar", &T::ShowMiddleBar, true)
          .Boolean("ShowProgressWindowDetails", &T::ShowProgressWindowDetails, false)
          .Boolean("ShowProgressWindow", &T::ShowProgressWindow, true)
          .Boolean("ShowStatusBar", &T::ShowStatusBar, true)
          .Boolean("ShowToolbarText", &T::ShowToolbarText, false)
          .Enum("StartupSites", kStartupSitesNames, &T::StartupSites, ssNone)
          .Boolean("UseLargeIcons", &T::UseLargeIcons, true)
          .Done();
  return t;
}

const TPropertyTable& TManagerOptions::PropertyTable() {
  using T = TManagerOptions;
  // HiddenTabs is a string list object, while the table deals in vectors of strings; the two
  // functions translate between them. The mask lists of the scanner and search options do the
  // same.
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .StringListProp(
                                          "HiddenTabs", [](const T& o) { return o.HiddenTabs.ToVector(); },
                                          [](T& o, const std::vector<std::string>& v) { o.HiddenTabs.FromVector(v); })
                                      .Integer("PageIndex", &T::PageIndex, 0)
                                      .String("Placement", &T::Placement)
                                      .Enum("Position", kManagerPositionNames, &T::Position, mpTopDock)
                                      .Integer("ProgressTransferRateWidth", &T::ProgressTransferRateWidth, 382)
                                      .Integer("QueueItemLogWidth", &T::QueueItemLogWidth, 185)
                                      .Boolean("ScaleViewedImages", &T::ScaleViewedImages, false)
                                      .Boolean("ShowProgressDetails", &T::ShowProgressDetails, true)
                                      .Boolean("ShowQueueItemLog", &T::ShowQueueItemLog, true)
                                      .Boolean("ShowTabsIcons", &T::ShowTabsIcons, true)
                                      .Boolean("ShowTabsText", &T::ShowTabsText, true)
                                      .Boolean("StayOnTop", &T::StayOnTop, true)
                                      .String("TreeListPendingColumns", &T::TreeListPendingColumns)
                                      .String("TreeListDoneColumns", &T::TreeListDoneColumns)
                                      .Boolean("Visible", &T::Visible, true)
                                      .Done();
  return t;
}

const TPropertyTable& TSessionManagerOptions::PropertyTable() {
  using T = TSessionManagerOptions;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Boolean("CloseOnConnect", &T::CloseOnConnect, true)
                                      .String("ColumnWidths", &T::ColumnWidths)
                                      .Icon("DefaultIcon", &T::DefaultIcon)
                                      .String("Folder", &T::Folder)
                                      .String("Placement", &T::Placement)
                                      .Integer("SortColumn", &T::SortColumn, 1)
                                      .Boolean("StayOnTop", &T::StayOnTop, true)
                                      .Boolean("TreeOnLeft", &T::TreeOnLeft, true)
                                      .Integer("TreeWidth", &T::TreeWidth, 189)
                                      .Enum("ViewStyle", kViewStyleNames, &T::ViewStyle, vsReport)
                                      .Done();
  return t;
}

const TPropertyTable& TScannerOptions::PropertyTable() {
  using T = TScannerOptions;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .String("Application", &T::Application)
                                      .Boolean("Enabled", &T::Enabled, false)
                                      .StringListProp(
                                          "ExcMasks", [](const T& o) { return o.ExcMasks.ToVector(); },
                                          [](T& o, const std::vector<std::string>& v) { o.ExcMasks.FromVector(v); })
                                      .StringListProp(
                                          "IncMasks", [](const T& o) { return o.IncMasks.ToVector(); },
                                          [](T& o, const std::vector<std::string>& v) { o.IncMasks.FromVector(v); })
                                      .Done();
  return t;
}

// Runs the chosen application on the file if the masks let it through. The result of Execute is
// not passed on, so a caller does not learn whether the program started; the user is told by
// Execute itself.
void TScannerOptions::Scan(const std::string& fileName, TApplicationItems& applications) {
  if (!Enabled || Application.empty()) return;
  TApplicationItem* app = applications.FindApplication(Application);
  if (!app) {
    // The application is referred to by name, so it can have been removed or renamed since.
    // Clearing the name changes the setting itself, and later calls then stop at the first test.
    Application.clear();
    return;
  }
  std::string name = FileNamePart(fileName);
  // An empty include list admits all files, whereas a filled one admits only those that match.
  if (!IncMasks.Empty() && !MatchesMaskList(name, &IncMasks)) return;
  // The exclude list has the last word. With "*.zip" to include and "a*" to exclude, "b.zip" is
  // run, while "a.zip" is turned away here and "b.txt" already above.
  if (ExcMasks.Empty() || !MatchesMaskList(name, &ExcMasks)) app->Options().Execute(fileName);
}

const TPropertyTable& TCollisionOptions::PropertyTable() {
  using T = TCollisionOptions;
  // The nine properties pair three outcomes of the size comparison with three of the age
  // comparison. Downloads, uploads and FXP transfers each have an object of this class, so they
  // start with the same defaults and can then differ. Only SmallerSameAge starts with resuming.
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Enum("EqualNewer", CollisionActionNames, &T::EqualNewer, caRename)
                                      .Enum("EqualOlder", CollisionActionNames, &T::EqualOlder, caRename)
                                      .Enum("EqualSameAge", CollisionActionNames, &T::EqualSameAge, caSkip)
                                      .Enum("LargerNewer", CollisionActionNames, &T::LargerNewer, caRename)
                                      .Enum("LargerOlder", CollisionActionNames, &T::LargerOlder, caRename)
                                      .Enum("LargerSameAge", CollisionActionNames, &T::LargerSameAge, caOverwrite)
                                      .Enum("SmallerNewer", CollisionActionNames, &T::SmallerNewer, caOverwrite)
                                      .Enum("SmallerOlder", CollisionActionNames, &T::SmallerOlder, caOverwrite)
                                      .Enum("SmallerSameAge", CollisionActionNames, &T::SmallerSameAge, caResume)
                                      .Done();
  return t;
}

const TPropertyTable& TClipboardMonitorOptions::PropertyTable() {
  using T = TClipboardMonitorOptions;
  // Protocols is a set kept as bits, so it passes through the table as a number. The setter keeps
  // the low eight bits, the width of the field, and the default is built from the same set type so
  // that both sides compare alike.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
          .String("DefFolder", &T::DefFolder)
          .Enum("DefFolderType", kClipMonDefFolderTypeNames, &T::DefFolderType, dfCustom)
          .Boolean("Enabled", &T::Enabled, false)
          .Boolean("Prompt", &T::Prompt, true)
          .OrdinalProp(
              pkSet, "Protocols", kInternetProtocolNames, [](const T& o) -> int64_t { return o.Protocols.Bits; },
              [](T& o, int64_t v) { o.Protocols.Bits = static_cast<uint8_t>(v); },
              TInternetProtocols{ipFTP, ipHTTP}.Bits)
          .Done();
  return t;
}

// The column order has its own default, different from that of the server views, and is given it
// before the remaining fields are reset from the table.
TFileSearchOptions::TFileSearchOptions() : columnOrder_(kDefaultSearchColumns) { ResetToDefaults(*this); }

const TPropertyTable& TFileSearchOptions::PropertyTable() {
  using T = TFileSearchOptions;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Boolean("CaseSensitive", &T::CaseSensitive, false)
                                      .StringProp("ColumnOrderStr", &T::ColumnOrderStr, &T::SetColumnOrderStr)
                                      .Stored([](const T& o) { return !o.columnOrder_.IsDefault(); })
                                      .String("ColumnWidths", &T::ColumnWidths)
                                      .DateTime("DateBoundHigh", &T::DateBoundHigh)
                                      .DateTime("DateBoundLow", &T::DateBoundLow)
                                      .Integer("DateLimitDays", &T::DateLimitDays, 7)
                                      .Integer("DateLimitMonths", &T::DateLimitMonths, 1)
                                      .Enum("DateLimitType", kDateLimitTypeNames, &T::DateLimitType, dltNone)
                                      .StringListProp(
                                          "Masks", [](const T& o) { return o.Masks.ToVector(); },
                                          [](T& o, const std::vector<std::string>& v) { o.Masks.FromVector(v); })
                                      .String("Placement", &T::Placement)
                                      .Boolean("Recurse", &T::Recurse, true)
                                      .Enum("SizeLimitType", kSizeLimitTypeNames, &T::SizeLimitType, sltNone)
                                      .Integer("SizeLimit", &T::SizeLimit)
                                      .Integer("SortColumn", &T::SortColumn, 1)
                                      .Done();
  return t;
}

// --- TGlobalOptions --------------------------------------------------------------------

TGlobalOptions::TGlobalOptions(const std::string& fileName)
    : TInformationStorage(fileName), columnIndexes_(kDefaultServerColumns) {
  // The accessors and the property table reach these objects through their pointers without a null
  // test. All of them must therefore be created here, before defaults are set or a file is read; a
  // new sub-object in the table needs its line here too.
  applications_ = std::make_unique<TApplicationItems>(this);
  appsForEditing_ = std::make_unique<TMaskedAppItems>(this);
  appsForViewing_ = std::make_unique<TMaskedAppItems>(this);
  asciiFiles_ = SortedList();
  clipboardMonitorOptions_ = std::make_unique<TClipboardMonitorOptions>();
  collisionOptionsDownload_ = std::make_unique<TCollisionOptions>();
  collisionOptionsUpload_ = std::make_unique<TCollisionOptions>();
  collisionOptionsFXP_ = std::make_unique<TCollisionOptions>();
  dialUpOptions_ = std::make_unique<TDialUpOptions>();
  fileSearchOptions_ = std::make_unique<TFileSearchOptions>();
  filesToScan_ = std::make_unique<TStringList>();
  listViewOptions_ = std::make_unique<TListViewOptions>();
  logOptions_ = std::make_unique<TLogOptions>();
  // The browser items take their view style from listViewOptions_ through the pointer passed here,
  // so that object has to be created first. Keep this line below it.
  mainOptions_ = std::make_unique<TMainOptions>(this);
  managerOptions_ = std::make_unique<TManagerOptions>();
  proxyItems_ = std::make_unique<TProxyItems>(this);
  // The histories are plain lists, unlike the mask lists made by SortedList, because their entries
  // are kept in the order in which they were added.
  quickConnectHistory_ = std::make_unique<TStringList>();
  scannerOptions_ = std::make_unique<TScannerOptions>();
  sessionManagerOptions_ = std::make_unique<TSessionManagerOptions>();
  siteHistory_ = std::make_unique<TStringList>();
  soundEventsOptions_ = std::make_unique<TSoundEventsOptions>();
  urlHistory_ = std::make_unique<TStringList>();
  viewableFiles_ = SortedList();
}

// After a regular shutdown this call does nothing, as the files have already been dealt with. It
// matters for an object that is deleted in another way.
TGlobalOptions::~TGlobalOptions() { RemoveTempFilesNow(); }

namespace {

// Turns a list accessor into the getter the table wants. The accessor is const but returns a list
// that can be changed, which is why SetLinesOf can write through the same accessor.
template <class T>
std::function<std::vector<std::string>(const T&)> LinesOf(TStringList& (T::*list)() const) {
  return [list](const T& o) { return (o.*list)().ToVector(); };
}
template <class T>
std::function<void(T&, const std::vector<std::string>&)> SetLinesOf(TStringList& (T::*list)() const) {
  return [list](T& o, const std::vector<std::string>& v) { (o.*list)().FromVector(v); };
}

}  // namespace

const TPropertyTable& TGlobalOptions::PropertyTable() {
  using T = TGlobalOptions;
  // Confirmations and ConfirmationsToHide are two views of one setting: the first is never stored
  // but is still accepted when read, and its setter turns it into the second. The splitter sizes
  // of the file dialogs are stored only while their tree is shown, and AnonymousEmail only when it
  // is not the placeholder.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TInformationStorage::PropertyTable())
          .Set("ActionsToUseTempFolderFor", DoubleClickActionNames, &T::ActionsToUseTempFolderFor,
               TDoubleClickActions(SetOf({daView, daEdit, daOpen})))
          .Boolean("AddListingsToTopOfQueue", &T::AddListingsToTopOfQueue, true)
          .String("AnonymousEmail", &T::AnonymousEmail)
          .Stored([](const T& o) { return o.AnonymousEmail != PlaceholderAnonymousEmail; })
          .Boolean("ApplicationIsMinimized", &T::ApplicationIsMinimized, false)
          .Collection("Applications", &T::applications_)
          .Collection("AppsForEditing", &T::appsForEditing_)
          .Collection("AppsForViewing", &T::appsForViewing_)
          .StringListProp("ASCIIFiles", LinesOf<T>(&T::ASCIIFiles), SetLinesOf<T>(&T::ASCIIFiles))
          .Boolean("AssociateSiteProfiles", &T::AssociateSiteProfiles, true)
          .Boolean("AutoCheckForUpdates", &T::AutoCheckForUpdates, true)
          .Boolean("AutoCollapseDoneQueueItems", &T::AutoCollapseDoneQueueItems, true)
          .Boolean("AutoHideDoneQueueItems", &T::AutoHideDoneQueueItems, true)
          .Boolean("AutoExpandNewQueueItems", &T::AutoExpandNewQueueItems, false)
          .Integer("BrowseFileOpenDlgWidth", &T::BrowseFileOpenDlgWidth, 0)
          .Integer("BrowseFileOpenDlgHeight", &T::BrowseFileOpenDlgHeight, 0)
          .Boolean("BrowseFileOpenDlgShowTree", &T::BrowseFileOpenDlgShowTree, false)
          .Integer("BrowseFileOpenDlgSplitterSize", &T::BrowseFileOpenDlgSplitterSize, -1)
          .Stored([](const T& o) { return o.BrowseFileOpenDlgShowTree; })
          .Integer("BrowseFileSaveDlgWidth", &T::BrowseFileSaveDlgWidth, 0)
          .Integer("BrowseFileSaveDlgHeight", &T::BrowseFileSaveDlgHeight, 0)
          .Boolean("BrowseFileSaveDlgShowTree", &T::BrowseFileSaveDlgShowTree, false)
          .Integer("BrowseFileSaveDlgSplitterSize", &T::BrowseFileSaveDlgSplitterSize, -1)
          .Stored([](const T& o) { return o.BrowseFileSaveDlgShowTree; })
          .Integer("BrowseFolderDlgWidth", &T::BrowseFolderDlgWidth, 0)
          .Integer("BrowseFolderDlgHeight", &T::BrowseFolderDlgHeight, 0)
          .Integer("ClassTreeWidth", &T::ClassTreeWidth, 183)
          .Boolean("ClearQueueOnDisconnect", &T::ClearQueueOnDisconnect, true)
          .Object("ClipboardMonitorOptions", &T::clipboardMonitorOptions_)
          .Boolean("CollisionIgnoreZeroSizedDest", &T::CollisionIgnoreZeroSizedDest, true)
          .Boolean("CollisionIgnoreSub2sDiff", &T::CollisionIgnoreSub2sDiff, true)
          .Object("CollisionOptionsDownload", &T::collisionOptionsDownload_)
          .Object("CollisionOptionsUpload", &T::collisionOptionsUpload_)
          .Object("CollisionOptionsFXP", &T::collisionOptionsFXP_)
          .Set("CompletionActions", CompletionActionNames, &T::CompletionActions, TCompletionActions{0})
          .Integer("ConfirmationPeriod", &T::ConfirmationPeriod, 10)
          .OrdinalProp(
              pkSet, "Confirmations", ConfirmationNames, [](const T& o) -> int64_t { return o.Confirmations(); },
              [](T& o, int64_t v) { o.SetConfirmations(static_cast<TConfirmations>(v)); }, AllConfirmations)
          .Stored([](const T&) { return false; })
          .Set("ConfirmationsToHide", ConfirmationNames, &T::ConfirmationsToHide, TConfirmations{0})
          .String("CustomTempFolder", &T::CustomTempFolder)
          .String("DefaultColumnWidthsLocal", &T::DefaultColumnWidthsLocal)
          .String("DefaultColumnWidthsServer", &T::DefaultColumnWidthsServer)
          .StringProp("DefaultServerColumnIndexes", &T::DefaultServerColumnIndexes, &T::SetDefaultServerColumnIndexes)
          .Stored([](const T& o) { return !o.columnIndexes_.IsDefault(); })
          .Enum("DefaultTransferMode", TransferModeNames, &T::DefaultTransferMode, tmAuto)
          .Object("DialUpOptions", &T::dialUpOptions_)
          .Boolean("EnterFolderAfterCreate", &T::EnterFolderAfterCreate, false)
          .Object("FileSearchOptions", &T::fileSearchOptions_)
          .StringListProp("FilesToScan", LinesOf<T>(&T::FilesToScan), SetLinesOf<T>(&T::FilesToScan))
          .Boolean("FocusNewServers", &T::FocusNewServers, true)
          .Boolean("HidePasswords", &T::HidePasswords, true)
          .Integer("LastStorageVersion", &T::LastStorageVersion, 0)
          .Integer("LastVersionExecuted", &T::LastVersionExecuted, 0)
          .String("LastBrowsedFolder", &T::LastBrowsedFolder)
          .String("LastURLDestination", &T::LastURLDestination)
          .Object("ListViewOptions", &T::listViewOptions_)
          .Enum("LocalDoubleClickAction", DoubleClickActionNames, &T::LocalDoubleClickAction, daOpen)
          .Object("LogOptions", &T::logOptions_)
          .Object("MainOptions", &T::mainOptions_)
          .Object("ManagerOptions", &T::managerOptions_)
          .Integer("MaxCacheLevelDefault", &T::MaxCacheLevelDefault, 3)
          .Integer("MaxQueueItemAge", &T::MaxQueueItemAge, 7)
          .Integer("MaxSiteHistoryLength", &T::MaxSiteHistoryLength, 4)
          .Integer("MaxURLHistoryLength", &T::MaxURLHistoryLength, 10)
          .Boolean("MinimizeToTray", &T::MinimizeToTray, false)
          .Boolean("MoveSkippedFiles", &T::MoveSkippedFiles, false)
          .Boolean("NotifyWhenTransfersAreDone", &T::NotifyWhenTransfersAreDone, false)
          .Collection("ProxyItems", &T::proxyItems_)
          .Set("QueueItemsToKeep", QueueItemToKeepNames, &T::QueueItemsToKeep, AllQueueItemsToKeep)
          .StringListProp("QuickConnectHistory", LinesOf<T>(&T::QuickConnectHistory),
                          SetLinesOf<T>(&T::QuickConnectHistory))
          .Boolean("RemoveTempFiles", &T::RemoveTempFiles, true)
          .Boolean("ResolveQueueFirst", &T::ResolveQueueFirst, true)
          .Enum("ResumableFiles", kResumableFilesNames, &T::ResumableFiles, rfAll)
          .Boolean("SaveQuickConnectPasswords", &T::SaveQuickConnectPasswords, false)
          .Object("ScannerOptions", &T::scannerOptions_)
          .Enum("ServerDoubleClickAction", DoubleClickActionNames, &T::ServerDoubleClickAction, daTransfer)
          .Object("SessionManagerOptions", &T::sessionManagerOptions_)
          .Boolean("ShowListViewSizesInBytes", &T::ShowListViewSizesInBytes, true)
          .Boolean("ShowStatusBarSizesInBytes", &T::ShowStatusBarSizesInBytes, false)
          .StringListProp("SiteHistory", LinesOf<T>(&T::SiteHistory),
                          [](T& o, const std::vector<std::string>& v) {
                            o.siteHistory_->FromVector(v);
                            // Unlike the other lists, this one is tidied as soon as it is set, so
                            // entries whose files have gone do not survive loading.
                            o.SiteHistoryChanged();
                          })
          .Object("SoundEventsOptions", &T::soundEventsOptions_)
          .Enum("StartupAction", kStartupActionNames, &T::StartupAction, saDoNothing)
          .Integer("TransferRateWindowSize", &T::TransferRateWindowSize, 10)
          .StringListProp("URLHistory", LinesOf<T>(&T::URLHistory), SetLinesOf<T>(&T::URLHistory))
          .Boolean("UseSystemTempFolder", &T::UseSystemTempFolder, true)
          .StringListProp("ViewableFiles", LinesOf<T>(&T::ViewableFiles), SetLinesOf<T>(&T::ViewableFiles))
          .Done();
  return t;
}

// Takes the confirmations to show and keeps the opposite, those to hide. If everything but
// cmDelete is shown, cmDelete alone is hidden. cmNone and cmAssociateSiteProfiles are never added
// to the hidden ones, even if the caller leaves them out.
void TGlobalOptions::SetConfirmations(TConfirmations shown) {
  const TConfirmations never = static_cast<TConfirmations>(SetOf({cmNone, cmAssociateSiteProfiles}));
  // The complement also sets bits that stand for no confirmation; starting from AllConfirmations
  // takes them away again.
  ConfirmationsToHide = static_cast<TConfirmations>(AllConfirmations & ~shown & ~never);
}

void TGlobalOptions::SiteHistoryChanged() {
  // Runs from the end because a deletion moves the later entries down. Going forwards, deleting
  // entry 1 would move entry 2 into its place and the next step would pass over it.
  for (int i = siteHistory_->Count() - 1; i >= 0; --i)
    if (!platform::FileExists(siteHistory_->Get(i))) siteHistory_->Delete(i);
}

void TGlobalOptions::SetDefaults() {
  // The base goes first, so that nothing it sets can replace the values given below.
  TInformationStorage::SetDefaults();
  // The table has no default for this text, so the placeholder is set by hand. The table's Stored
  // test compares with the same constant and leaves it out of the file while it is unchanged.
  AnonymousEmail = PlaceholderAnonymousEmail;
  columnIndexes_.Assign("");
  for (const char* m : kASCIIMasks) asciiFiles_->Add(m);
  for (const char* m : kViewableMasks) viewableFiles_->Add(m);
  proxyItems_->EnsureDefaultProxyItems();
}

void TGlobalOptions::Loaded() {
  // The common reader stops at the first name it does not know; an options
  // file shared with other programs holds names of theirs, so it is read once
  // more stepping over them. Reading again from the start gives the same
  // values as one reading that steps over.
  TMemoryStream m;
  // The second reading takes place only if there is a "Settings" stream; a new file simply keeps
  // its defaults. The last argument asks for unknown names to be stepped over. It happens before
  // the base's Loaded, so that step already sees the full set of values.
  if (LoadStream("Settings", m)) ReadProperties(*this, m.Memory(), static_cast<size_t>(m.Size()), true);
  TInformationStorage::Loaded();
}

void TGlobalOptions::BeforeSave() {
  CreatePrivateSettingsFile(FileName());
  TInformationStorage::BeforeSave();
}

// Records a file for removal at the end; nothing is created or deleted here. The list is made on
// the first call, so the other methods must allow for its being null. Names should be added before
// RemoveTempFilesNow has run, since that works through the list only once.
void TGlobalOptions::AddTempFile(const std::string& fileName) {
  platform::Guard g(LockObject());
  if (!tempFiles_) tempFiles_ = std::make_unique<TStringList>();
  tempFiles_->Add(fileName);
}

// Returns a copy made under the lock, so the caller can go through it at leisure while other
// threads add names.
std::vector<std::string> TGlobalOptions::TempFiles() {
  platform::Guard g(LockObject());
  return tempFiles_ ? tempFiles_->ToVector() : std::vector<std::string>{};
}

void TGlobalOptions::RemoveTempFilesNow() {
  platform::Guard g(LockObject());
  if (tempFilesRemoved_) return;
  // Set before the option is looked at, so the one chance is used up even if RemoveTempFiles is
  // off: turning it on afterwards deletes nothing. It also lets shutdown and the destructor both
  // call this method.
  tempFilesRemoved_ = true;
  if (!RemoveTempFiles || !tempFiles_) return;
  // The result of each deletion is ignored, so a file that cannot be removed does not keep the
  // others from being tried.
  for (int i = tempFiles_->Count() - 1; i >= 0; --i) platform::DeleteFile(tempFiles_->Get(i));
}

std::string TGlobalOptions::GetTempFolder() const {
  // Ruling out an empty custom folder here is also what makes the look at its last character below
  // valid.
  if (UseSystemTempFolder || CustomTempFolder.empty()) return platform::TempFolder();
  // A custom folder is returned with a slash at its end, so a file name can be appended directly:
  // "/var/x" gives "/var/x/", and "/var/x/" stays as it is.
  return CustomTempFolder.back() == '/' ? CustomTempFolder : CustomTempFolder + "/";
}

bool TGlobalOptions::IsASCIIFile(const std::string& fileName) const {
  // An empty list means that no file is ASCII, however the mask matcher would treat an empty list.
  // Only the name is matched, without its folder.
  return !asciiFiles_->Empty() && MatchesMaskList(FileNamePart(fileName), asciiFiles_.get());
}

std::string TGlobalOptions::FormatListSize(int64_t size) const {
  return FormatSize(ShowListViewSizesInBytes, false, false, size);
}

std::string TGlobalOptions::FormatStatusSize(int64_t size) const {
  return FormatSize(ShowStatusBarSizesInBytes, true, false, size);
}

// --- The process-wide object -----------------------------------------------------------

namespace {

// Guards the file name as well as the making and ending of the options object. It is not
// recursive: code that runs while it is held must not call OptionsFileName, SetOptionsFileName or
// a GlobalOptions that still has to create the object, or the thread would wait for itself.
std::mutex g_optionsMutex;
// Null before the first use and again after shutdown. It is atomic so that GlobalOptions can read
// it without taking the mutex.
std::atomic<TGlobalOptions*> g_options{nullptr};
std::string g_optionsFileName;

// Under g_optionsMutex.
void FixOptionsFileName() {
  // A name already set is kept as long as its folder exists; the file itself may still be absent,
  // as it is before the first save. A bare name counts as lying in the current folder.
  if (!g_optionsFileName.empty() && platform::DirectoryExists(FolderPart(g_optionsFileName))) return;
  g_optionsFileName = ReadRegistryString(FerloRegistryKey, "OptionsFile", false);
  // The last resort is a file beside the library: "/opt/ferlo/libferlo.so" leads to
  // "/opt/ferlo/libferlo.cfg".
  if (g_optionsFileName.empty()) g_optionsFileName = ChangeFileExt(LibraryFileName(), ".cfg");
}

}  // namespace

std::string OptionsFileName() {
  std::lock_guard<std::mutex> l(g_optionsMutex);
  FixOptionsFileName();
  return g_optionsFileName;
}

// To affect the options object, this must be called before the first GlobalOptions(), because an
// existing object keeps the name it was created with. The name is not checked here; if its folder
// does not exist, the next lookup replaces it.
void SetOptionsFileName(const std::string& fileName) {
  std::lock_guard<std::mutex> l(g_optionsMutex);
  g_optionsFileName = fileName;
}

TGlobalOptions& GlobalOptions() {
  // The usual path, without a lock. The acquire pairs with the release below, so a thread that
  // sees the pointer also sees the finished object behind it.
  if (TGlobalOptions* o = g_options.load(std::memory_order_acquire)) return *o;
  std::lock_guard<std::mutex> l(g_optionsMutex);
  // Looks again under the lock, as another thread may have created the object while this one was
  // waiting. Without this a second object would be made for the same file.
  if (TGlobalOptions* o = g_options.load(std::memory_order_acquire)) return *o;
  FixOptionsFileName();
  TGlobalOptions* o = TInformationStorage::Create<TGlobalOptions>(g_optionsFileName);
  // Published only once Create has returned, so no other thread meets a half-loaded object. If
  // Create throws, the pointer stays null and the next call tries again.
  g_options.store(o, std::memory_order_release);
  return *o;
}

// Ends the shared object; without one, only the file name is forgotten. References obtained from
// GlobalOptions() are no longer valid afterwards, so other users must have finished by then. A
// later GlobalOptions() would create a new object.
void GlobalOptionsShutdown() {
  std::lock_guard<std::mutex> l(g_optionsMutex);
  // The pointer is taken out before the object is destroyed, so no new caller can pick it up. A
  // call to GlobalOptions() from within Destroy would find null and then wait for the mutex held
  // here.
  TGlobalOptions* o = g_options.exchange(nullptr);
  if (o) {
    o->Destroy();
    // Done while the object is still whole; the destructor's own call then finds the work
    // finished.
    o->RemoveTempFilesNow();
    delete o;
  }
  // With the name empty, the next lookup starts afresh from the registry and the library's path.
  g_optionsFileName.clear();
}

}  // namespace ferlo
