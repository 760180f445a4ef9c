// The settings that belong to no site: transfer rules, queue display and
// retention, confirmations, histories, proxy types, external programs, sounds
// and the remembered sizes of windows. One object per process, in the options
// file. The file is shared with programs that show more windows than this
// library; their settings are kept so that a load and a save preserve them.
#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "rtl/string_list.h"
#include "storage/information_storage.h"
#include "storage/named_collection.h"
#include "storage/site_information_items.h"
#include "util/url.h"

namespace ferlo {

// Keeps the process-wide settings as a tree of persistent objects whose values callers read and
// change in place. The option classes each publish a property table, through which base code can
// reach their values without knowing the class. TGlobalOptions is the root: it owns the option
// groups, lists and histories, and the references it hands out live only as long as it does.
// Control starts at GlobalOptions(), which loads on first use, so another file name must be set
// before that call. It ends at GlobalOptionsShutdown(), after which references kept from earlier
// must not be used.
enum TCollisionAction : uint8_t { caRename, caOverwrite, caSkip, caResume, caCancel, caUnknown };
enum TDoubleClickAction : uint8_t { daNone, daProperties, daTransfer, daView, daEdit, daOpen, daDefault };
using TDoubleClickActions = uint8_t;  // bit n for member n
// The position of a member is its bit number in TQueueItemsToKeep, so qiCopy is bit 0 and
// qiRestore bit 10. A member put in the middle shifts the bits of those after it.
enum TQueueItemToKeep : uint8_t {
  qiCopy,
  qiMove,
  qiDelete,
  qiRename,
  qiCreateFolder,
  qiListFolder,
  qiView,
  qiModifyAttribs,
  qiCustomCommand,
  qiBackup,
  qiRestore
};
using TQueueItemsToKeep = uint16_t;
// cmNone takes part in the numbering and so owns bit 0 of TConfirmations;
// cmCollisionActionDownload is therefore bit 1 and cmAssociateSiteProfiles bit 12.
enum TConfirmation : uint8_t {
  cmNone,
  cmCollisionActionDownload,
  cmCollisionActionUpload,
  cmDelete,
  cmMove,
  cmMoveSkippedFiles,
  cmDisconnect,
  cmCompletionAction,
  cmQuit,
  cmDisconnectOffLine,
  cmAutoOnLine,
  cmBrowseOffline,
  cmAssociateSiteProfiles
};
using TConfirmations = uint16_t;
// Nine members need the 16-bit set type: caPowerOffPC is bit 8, worth 256, which a byte can't
// hold. These are unscoped enums in one namespace, so a new name must also differ from those of
// TCollisionAction, which has the same prefix.
enum TCompletionAction : uint8_t {
  caGoOffLine,
  caDisconnect,
  caHangUpIfDialed,
  caHangUp,
  caQuit,
  caLogOffUser,
  caShutDownPC,
  caRebootPC,
  caPowerOffPC
};
using TCompletionActions = uint16_t;
enum TResumableFiles : uint8_t { rfNone, rfBinary, rfAll };
enum TStartupAction : uint8_t { saDoNothing, saShowSiteManager, saShowURLDialog };
enum TStartupSites : uint8_t { ssNone, ssLastSession, ssPrompt };
enum TTransferMode : uint8_t { tmAuto, tmASCII, tmBinary, tmEBCDIC, tmLocal };
enum TClickMode : uint8_t { cmSingle, cmDouble };
enum TUnderlineMode : uint8_t { umNever, umHotOnly, umAlways };
enum TManagerPosition : uint8_t { mpTopDock, mpBottomDock, mpUndocked };
enum TViewType : uint8_t { vtNone, vtLocal, vtServer };
enum TViewStyleEx : uint8_t { vseLargeIcons, vseSmallIcons, vseList, vseDetails };
// Runs parallel to TViewStyleEx, value for value from 0 to 3, but is a separate type: C++ does not
// convert one enum to the other implicitly. TSessionManagerOptions uses this one, the browser and
// list view options the other.
enum TViewStyle : uint8_t { vsIcon, vsSmallIcon, vsList, vsReport };
enum TClipMonDefFolderType : uint8_t { dfCurrent, dfPrompt, dfCustom };
enum TSizeLimitType : uint8_t { sltNone, sltEqual, sltAtMost, sltAtLeast };
enum TDateLimitType : uint8_t { dltNone, dltLastMonths, dltLastDays, dltRange };

// Builds a set at compile time from enum members, so that initial values can name their members
// instead of giving a bare number. The result is 32 bits wide and is narrowed when stored in one
// of the 8- or 16-bit set types.
template <class E>
constexpr uint32_t SetOf(std::initializer_list<E> members) {
  // Starting from zero makes an empty list give the empty set.
  uint32_t bits = 0;
  // OR makes a repeated member harmless, where addition would carry into the next bit. {cmDelete,
  // cmMove} gives 1 << 3 | 1 << 4, which is 8 + 16 = 24. Members must be below 32, as a longer
  // shift is undefined.
  for (E m : members) bits |= 1u << m;
  return bits;
}
// One bit for each of the 13 members of TConfirmation, cmNone included: 2^13 - 1 = 0x1FFF. The
// number is written by hand, so a fourteenth member means widening it to 0x3FFF. The 16-bit set
// type has room for 16 members.
constexpr TConfirmations AllConfirmations = 0x1FFF;
// The 11 members of TQueueItemToKeep as bits 0 to 10: 2^11 - 1 = 0x07FF. It has to be widened
// together with the enum.
constexpr TQueueItemsToKeep AllQueueItemsToKeep = 0x07FF;

// A const object at namespace scope is private to each source file by default; extern makes these
// tables single objects shared by all users. Six of the enums above have such a table, and a
// change to one of those enums has to be matched in its table.
extern const TEnumNames CollisionActionNames;
extern const TEnumNames DoubleClickActionNames;
extern const TEnumNames QueueItemToKeepNames;
extern const TEnumNames ConfirmationNames;
extern const TEnumNames CompletionActionNames;
extern const TEnumNames TransferModeNames;

// Nine column indexes kept as bytes; a text assigned to them is laid over the
// default bytes.
struct TColumnBytes {
  // Must stay declared before Bytes. Members are initialised in declaration order, and the
  // constructor copies def into Default before moving it into Bytes; the other way round, Default
  // would be copied from a string already moved from.
  std::string Default;
  std::string Bytes;
  // There is no default constructor, so each class with a TColumnBytes member has to name the
  // default bytes in its own constructor.
  explicit TColumnBytes(std::string def) : Default(def), Bytes(std::move(def)) {}
  // Overlays at most nine bytes of s on the defaults. With nine default bytes, a three-byte text
  // replaces the first three and leaves the other six at their defaults, while a twelve-byte text
  // loses its last three. An empty text restores the defaults.
  void Assign(const std::string& s) {
    // Starting again from Default keeps a short text from being mixed with what an earlier
    // assignment left behind.
    Bytes = Default;
    // The same count is used for the part removed and the part inserted, so the length doesn't
    // change as long as the default has at least nine bytes.
    Bytes.replace(0, std::min<size_t>(s.size(), 9), s, 0, std::min<size_t>(s.size(), 9));
  }
  // Compares contents, not whether Assign was called: a text that spells out the default bytes
  // still counts as default.
  bool IsDefault() const { return Bytes == Default; }
};

// An external program and how it is started.
class TExecutableOptions : public TPersistent {
  FERLO_CLASS(TExecutableOptions, TPersistent)
 public:
  // Member initialisers run before this body, so whatever ResetToDefaults assigns wins over them.
  // Within the body a virtual call such as Properties() resolves to this class, so a derived class
  // with further properties has to make its own call. The other option classes with this
  // constructor follow the same pattern.
  TExecutableOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  // The virtual counterpart of the static PropertyTable(): the static one serves callers without
  // an object, this one gives code holding only a TPersistent reference the table of the actual
  // class. A derived class that omits the override would present its base's table.
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  std::string Path;
  bool UseDDE = false;
  std::string DDEMessage;
  std::string DDEApplication;
  // Path when empty.
  std::string DDEAppNotRunning() const { return ddeAppNotRunning_.empty() ? Path : ddeAppNotRunning_; }
  // Stores the text as given, so an empty one brings back the fallback to Path. Writing back what
  // DDEAppNotRunning() returned is not neutral: if that was the fallback, the current Path becomes
  // a fixed value and no longer follows later changes to Path.
  void SetDDEAppNotRunning(const std::string& v) { ddeAppNotRunning_ = v; }
  std::string DDETopic;

  // Runs the program for fileName; a failure shows a message box.
  bool Execute(const std::string& fileName) const;
  // How Path splits into the program and its parameters, with every "%1"
  // standing for fileName (one argument each, never split).
  struct TCommand {
    std::string Program;
    // Kept as separate strings rather than one command line, so a file name with spaces stays a
    // single argument without quoting.
    std::vector<std::string> Arguments;
  };
  // Static and given the path as a parameter, so the splitting depends on no object state and can
  // be tried without starting a program.
  static TCommand BuildCommand(const std::string& path, const std::string& fileName);

 private:
  // The raw value; empty means that Path stands in for it, so read it through DDEAppNotRunning().
  std::string ddeAppNotRunning_;
};

class TSoundEventsOptions : public TPersistent {
  FERLO_CLASS(TSoundEventsOptions, TPersistent)
 public:
  TSoundEventsOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool Enabled = true;
  // PlaySound takes a file, not an event, so its caller picks the field that fits the event.
  std::string ConnectionSuccess, ConnectionFailure, ConnectionReset, FileTransferred, QueueTransferred, TransferError;

  // Plays soundFile when Force or Enabled, and when the file is there.
  bool PlaySound(const std::string& soundFile, bool force) const;
};

class TListViewOptions : public TPersistent {
  FERLO_CLASS(TListViewOptions, TPersistent)
 public:
  TListViewOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool AutoSizeColumns = false;
  TClickMode ClickMode = cmDouble;
  TViewStyleEx DefaultViewStyle = vseDetails;
  bool FullRowSelect = true;
  bool GridLines = false;
  int32_t ThumbnailWidth = 80, ThumbnailHeight = 64, ThumbnailSpacingX = 20, ThumbnailSpacingY = 24;
  TUnderlineMode UnderlineMode = umHotOnly;
  bool UseSystemSettings = true;

  // With UseSystemSettings, the click mode of the desktop (double here).
  void ApplySystemSettings();
};

class TLogOptions : public TPersistent {
  FERLO_CLASS(TLogOptions, TPersistent)
 public:
  TLogOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool AddTimeStamps = false;
  bool AppendToFile = true;
  bool LoggingToFileEnabled = false;
  // Counted in lines. With 100, TrimLog cuts a log of 130 lines down by its 30 oldest.
  int32_t MaxLength = 100;
  std::string Path;
  bool StatusOnly = false;

  // Drops the oldest lines beyond MaxLength (none when it is 0 or less).
  void TrimLog(TStringList& lines) const;
};

class TDialUpOptions : public TPersistent {
  FERLO_CLASS(TDialUpOptions, TPersistent)
 public:
  TDialUpOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool Enabled = false;
  std::string EntryName;
  bool UseStoredUserName = true, UseStoredPassword = true, UseStoredDomain = true, UseStoredCallbackNumber = true;
  bool DontUseCallback = false;
  std::string UserName, Password, Domain, CallbackNumber;
};

class TApplicationItem : public TNamedCollectionItem {
  FERLO_CLASS(TApplicationItem, TNamedCollectionItem)
 public:
  // The options are made together with the item and no method here replaces them, which is why
  // Options() can dereference the pointer without a check.
  explicit TApplicationItem(TCollection* collection)
      : TNamedCollectionItem(collection), options_(std::make_unique<TExecutableOptions>()) {}
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  // Const applies to the pointer, not to what it points to, so the options can be changed even
  // through a const item. The accessors of the other owned groups below work the same way.
  TExecutableOptions& Options() const { return *options_; }

 private:
  std::unique_ptr<TExecutableOptions> options_;
};

class TApplicationItems : public TNamedCollection {
  FERLO_CLASS(TApplicationItems, TNamedCollection)
 public:
  // The factory decides the type of the items that Add() makes. The unchecked static_casts below
  // depend on it: an item of another class in this collection would make them undefined behaviour.
  explicit TApplicationItems(TPersistent* owner) : TNamedCollection(owner, NamedItemFactory<TApplicationItem>()) {}
  TApplicationItem* Item(int index) const { return static_cast<TApplicationItem*>(Items(index)); }
  TApplicationItem* AddItem() { return static_cast<TApplicationItem*>(Add()); }
  // A null result of FindByName stays null through the cast, so callers can test for it.
  TApplicationItem* FindApplication(const std::string& name) const {
    return static_cast<TApplicationItem*>(FindByName(name));
  }
};

class TMaskedAppItem : public TNamedCollectionItem {
  FERLO_CLASS(TMaskedAppItem, TNamedCollectionItem)
 public:
  explicit TMaskedAppItem(TCollection* collection) : TNamedCollectionItem(collection) {}
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }
  std::string Mask;  // masks separated by ";"
};

// The order of the items is their priority, since the first match wins. An item whose mask fits
// every file hides all items after it, so specific masks belong in front of general ones.
class TMaskedAppItems : public TNamedCollection {
  FERLO_CLASS(TMaskedAppItems, TNamedCollection)
 public:
  explicit TMaskedAppItems(TPersistent* owner) : TNamedCollection(owner, NamedItemFactory<TMaskedAppItem>()) {}
  TMaskedAppItem* Item(int index) const { return static_cast<TMaskedAppItem*>(Items(index)); }
  TMaskedAppItem* AddItem() { return static_cast<TMaskedAppItem*>(Add()); }
  // The first item one of whose masks matches the file-name part of fileName.
  TMaskedAppItem* FindAppForFile(const std::string& fileName) const;
};

// Declared ahead because the browser classes take a pointer to the options, while TGlobalOptions
// itself needs TMainOptions complete for its inline uses further down. Until the full definition,
// only pointers and references to it can be used.
class TGlobalOptions;

// The saved state of one browser view.
class TBrowserItem : public TNamedCollectionItem {
  FERLO_CLASS(TBrowserItem, TNamedCollectionItem)
 public:
  // Defined out of line; it has to supply the default bytes of columnIndexes_, which can't be
  // constructed without them.
  explicit TBrowserItem(TCollection* collection);
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  std::string ColumnIndexes() const { return columnIndexes_.Bytes; }
  // Goes through TColumnBytes, so ColumnIndexes() may return more or fewer bytes than were passed
  // in here: missing ones are filled from the defaults and those after the ninth are dropped.
  void SetColumnIndexes(const std::string& v) { columnIndexes_.Assign(v); }
  std::string ColumnWidths;
  bool Activated = false;
  std::string Mask;
  int32_t SortColumn = 1;
  std::string SubTarget;
  TViewStyleEx ViewStyle = vseDetails;
  TViewType ViewType = vtLocal;

 private:
  TColumnBytes columnIndexes_;
};

class TBrowserItems : public TNamedCollection {
  FERLO_CLASS(TBrowserItems, TNamedCollection)
 public:
  // New items take their view style and column indexes from options.
  TBrowserItems(TPersistent* owner, const TGlobalOptions* options);
  TBrowserItem* Item(int index) const { return static_cast<TBrowserItem*>(Items(index)); }
  TBrowserItem* AddItem() { return static_cast<TBrowserItem*>(Add()); }
};

class TMainOptions : public TPersistent {
  FERLO_CLASS(TMainOptions, TPersistent)
 public:
  // Takes the options because the two browser lists need them to fill in new items. Both lists
  // belong to this object and end with it.
  explicit TMainOptions(const TGlobalOptions* options);
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  std::string CurrentServer;
  TBrowserItems& LeftBrowserItems() const { return *leftBrowserItems_; }
  int32_t LeftTreeHeight = 200, LeftTreeWidth = 150, LeftViewWidth = 1024;
  bool LockFolders = false, MaximizeRightView = false;
  std::string Placement;
  int32_t ProgressWindowTransferRateHeight = 200;
  std::string ProgressWindowPlacement;
  TBrowserItems& RightBrowserItems() const { return *rightBrowserItems_; }
  int32_t RightTreeHeight = 200, RightTreeWidth = 150;
  bool ShowMiddleBar = true, ShowProgressWindowDetails = false, ShowProgressWindow = true, ShowStatusBar = true,
       ShowToolbarText = false;
  TStartupSites StartupSites = ssNone;
  bool UseLargeIcons = true;

 private:
  std::unique_ptr<TBrowserItems> leftBrowserItems_;
  std::unique_ptr<TBrowserItems> rightBrowserItems_;
};

class TManagerOptions : public TPersistent {
  FERLO_CLASS(TManagerOptions, TPersistent)
 public:
  TManagerOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  TStringList HiddenTabs;
  int32_t PageIndex = 0;
  std::string Placement;
  TManagerPosition Position = mpTopDock;
  int32_t ProgressTransferRateWidth = 382, QueueItemLogWidth = 185;
  bool ScaleViewedImages = false, ShowProgressDetails = true, ShowQueueItemLog = true, ShowTabsIcons = true,
       ShowTabsText = true, StayOnTop = true;
  std::string TreeListPendingColumns, TreeListDoneColumns;
  bool Visible = true;
};

class TSessionManagerOptions : public TPersistent {
  FERLO_CLASS(TSessionManagerOptions, TPersistent)
 public:
  TSessionManagerOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool CloseOnConnect = true;
  std::string ColumnWidths;
  std::string DefaultIcon;  // .ico file form
  std::string Folder, Placement;
  int32_t SortColumn = 1;
  bool StayOnTop = true, TreeOnLeft = true;
  int32_t TreeWidth = 189;
  TViewStyle ViewStyle = vsReport;
};

class TScannerOptions : public TPersistent {
  FERLO_CLASS(TScannerOptions, TPersistent)
 public:
  TScannerOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // Only a text is kept, no link to an application item. Scan therefore receives the application
  // list as an argument.
  std::string Application;
  bool Enabled = false;
  TStringList ExcMasks, IncMasks;

  // Runs the scanner application of applications on fileName.
  void Scan(const std::string& fileName, TApplicationItems& applications);
};

class TCollisionOptions : public TPersistent {
  FERLO_CLASS(TCollisionOptions, TPersistent)
 public:
  TCollisionOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // Three results for size and three for age give nine fields, of which exactly one fits a given
  // pair of files. Equal size and same age starts as caSkip, for example, while smaller and same
  // age starts as caResume.
  TCollisionAction EqualNewer = caRename, EqualOlder = caRename, EqualSameAge = caSkip;
  TCollisionAction LargerNewer = caRename, LargerOlder = caRename, LargerSameAge = caOverwrite;
  TCollisionAction SmallerNewer = caOverwrite, SmallerOlder = caOverwrite, SmallerSameAge = caResume;
};

class TClipboardMonitorOptions : public TPersistent {
  FERLO_CLASS(TClipboardMonitorOptions, TPersistent)
 public:
  TClipboardMonitorOptions() { ResetToDefaults(*this); }
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  std::string DefFolder;
  TClipMonDefFolderType DefFolderType = dfCustom;
  bool Enabled = false;
  bool Prompt = true;
  TInternetProtocols Protocols{ipFTP, ipHTTP};
};

class TFileSearchOptions : public TPersistent {
  FERLO_CLASS(TFileSearchOptions, TPersistent)
 public:
  TFileSearchOptions();
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  bool CaseSensitive = false;
  std::string ColumnOrderStr() const { return columnOrder_.Bytes; }
  void SetColumnOrderStr(const std::string& v) { columnOrder_.Assign(v); }
  std::string ColumnWidths;
  double DateBoundHigh = 0, DateBoundLow = 0;
  // Days and months have a field each, apart from DateLimitType, so switching the kind of limit
  // does not overwrite the number entered for the other kind.
  int32_t DateLimitDays = 7, DateLimitMonths = 1;
  TDateLimitType DateLimitType = dltNone;
  TStringList Masks;
  std::string Placement;
  bool Recurse = true;
  TSizeLimitType SizeLimitType = sltNone;
  // 64 bits, as a 32-bit signed count of bytes would end at 2147483647, just under 2 GiB.
  int64_t SizeLimit = 0;
  int32_t SortColumn = 1;

 private:
  TColumnBytes columnOrder_;
};

class TGlobalOptions : public TInformationStorage {
  FERLO_CLASS(TGlobalOptions, TInformationStorage)
 public:
  explicit TGlobalOptions(const std::string& fileName);
  ~TGlobalOptions() override;
  static const TPropertyTable& PropertyTable();
  const TPropertyTable& Properties() const override { return PropertyTable(); }

  // Bits 3, 4 and 5: 8 + 16 + 32 = 56, which fits the 8-bit set type. The seven members of
  // TDoubleClickAction leave one bit of it free.
  TDoubleClickActions ActionsToUseTempFolderFor = SetOf({daView, daEdit, daOpen});
  bool AddListingsToTopOfQueue = true;
  std::string AnonymousEmail;
  bool ApplicationIsMinimized = false;
  TApplicationItems& Applications() const { return *applications_; }
  TMaskedAppItems& AppsForEditing() const { return *appsForEditing_; }
  TMaskedAppItems& AppsForViewing() const { return *appsForViewing_; }
  TStringList& ASCIIFiles() const { return *asciiFiles_; }  // sorted, no duplicates
  bool AssociateSiteProfiles = true, AutoCheckForUpdates = true, AutoCollapseDoneQueueItems = true,
       AutoHideDoneQueueItems = true, AutoExpandNewQueueItems = false;
  int32_t BrowseFileOpenDlgWidth = 0, BrowseFileOpenDlgHeight = 0;
  bool BrowseFileOpenDlgShowTree = false;
  int32_t BrowseFileOpenDlgSplitterSize = -1;
  int32_t BrowseFileSaveDlgWidth = 0, BrowseFileSaveDlgHeight = 0;
  bool BrowseFileSaveDlgShowTree = false;
  int32_t BrowseFileSaveDlgSplitterSize = -1;
  int32_t BrowseFolderDlgWidth = 0, BrowseFolderDlgHeight = 0;
  int32_t ClassTreeWidth = 183;
  bool ClearQueueOnDisconnect = true;
  TClipboardMonitorOptions& ClipboardMonitorOptions() const { return *clipboardMonitorOptions_; }
  bool CollisionIgnoreZeroSizedDest = true, CollisionIgnoreSub2sDiff = true;
  // Downloads, uploads and FXP each have their own object of the same class, so the rules can
  // differ by direction while a change to the class defaults reaches all three.
  TCollisionOptions& CollisionOptionsDownload() const { return *collisionOptionsDownload_; }
  TCollisionOptions& CollisionOptionsUpload() const { return *collisionOptionsUpload_; }
  TCollisionOptions& CollisionOptionsFXP() const { return *collisionOptionsFXP_; }
  TCompletionActions CompletionActions = 0;
  int32_t ConfirmationPeriod = 10;
  // Never stored: assigning a set stores its complement in ConfirmationsToHide.
  TConfirmations Confirmations() const { return 0; }
  // Don't build the argument from Confirmations(), which returns 0: adding one bit to that and
  // assigning it would hide all the other confirmations. Passing only cmDelete, bit 3, leaves
  // 0x1FFF less 0x0008, or 0x1FF7, hidden among the 13 bits in use.
  void SetConfirmations(TConfirmations shown);
  // The stored form lists what is hidden, so 0 shows everything, and a confirmation added later is
  // shown to users whose file has never heard of it.
  TConfirmations ConfirmationsToHide = 0;
  std::string CustomTempFolder;
  std::string DefaultColumnWidthsLocal, DefaultColumnWidthsServer;
  std::string DefaultServerColumnIndexes() const { return columnIndexes_.Bytes; }
  // A text shorter than nine bytes changes only the leading columns; the rest return to the
  // defaults, not to the values set before.
  void SetDefaultServerColumnIndexes(const std::string& v) { columnIndexes_.Assign(v); }
  TTransferMode DefaultTransferMode = tmAuto;
  TDialUpOptions& DialUpOptions() const { return *dialUpOptions_; }
  bool EnterFolderAfterCreate = false;
  TFileSearchOptions& FileSearchOptions() const { return *fileSearchOptions_; }
  TStringList& FilesToScan() const { return *filesToScan_; }
  bool FocusNewServers = true, HidePasswords = true;
  int32_t LastStorageVersion = 0, LastVersionExecuted = 0;
  std::string LastBrowsedFolder, LastURLDestination;
  TListViewOptions& ListViewOptions() const { return *listViewOptions_; }
  TDoubleClickAction LocalDoubleClickAction = daOpen;
  TLogOptions& LogOptions() const { return *logOptions_; }
  TMainOptions& MainOptions() const { return *mainOptions_; }
  TManagerOptions& ManagerOptions() const { return *managerOptions_; }
  int32_t MaxCacheLevelDefault = 3, MaxQueueItemAge = 7, MaxSiteHistoryLength = 4, MaxURLHistoryLength = 10;
  bool MinimizeToTray = false, MoveSkippedFiles = false, NotifyWhenTransfersAreDone = false;
  TProxyItems& ProxyItems() const { return *proxyItems_; }
  TQueueItemsToKeep QueueItemsToKeep = AllQueueItemsToKeep;
  TStringList& QuickConnectHistory() const { return *quickConnectHistory_; }
  bool RemoveTempFiles = true, ResolveQueueFirst = true;
  TResumableFiles ResumableFiles = rfAll;
  bool SaveQuickConnectPasswords = false;
  TScannerOptions& ScannerOptions() const { return *scannerOptions_; }
  TDoubleClickAction ServerDoubleClickAction = daTransfer;
  TSessionManagerOptions& SessionManagerOptions() const { return *sessionManagerOptions_; }
  // The listing and the status bar have a switch each, and below a formatting method each, so the
  // same size may read differently in the two places.
  bool ShowListViewSizesInBytes = true, ShowStatusBarSizesInBytes = false;
  // Most recent first. Call SiteHistoryChanged after changing it.
  TStringList& SiteHistory() const { return *siteHistory_; }
  // Drops the entries whose file is gone.
  void SiteHistoryChanged();
  TSoundEventsOptions& SoundEventsOptions() const { return *soundEventsOptions_; }
  TStartupAction StartupAction = saDoNothing;
  int32_t TransferRateWindowSize = 10;
  TStringList& URLHistory() const { return *urlHistory_; }
  bool UseSystemTempFolder = true;
  TStringList& ViewableFiles() const { return *viewableFiles_; }  // sorted, no duplicates

  // Files deleted at shut-down when RemoveTempFiles is set.
  void AddTempFile(const std::string& fileName);
  // Returns a copy: changing it does not affect what gets deleted at shut-down. Files are
  // registered through AddTempFile.
  std::vector<std::string> TempFiles();
  // Ends with "/".
  std::string GetTempFolder() const;
  bool IsASCIIFile(const std::string& fileName) const;
  std::string FormatListSize(int64_t size) const;
  std::string FormatStatusSize(int64_t size) const;

 protected:
  // These three override hooks of the storage base class. C++ does not dispatch a virtual call to
  // a class whose constructor hasn't begun, so a call made from the base constructor would not
  // reach them.
  void SetDefaults() override;
  void Loaded() override;
  void BeforeSave() override;

 private:
  // The accessors dereference these pointers without a check, so the constructor has to fill each
  // one before its accessor is used, also by way of the property table. tempFiles_ at the end is
  // the exception.
  std::unique_ptr<TApplicationItems> applications_;
  std::unique_ptr<TMaskedAppItems> appsForEditing_, appsForViewing_;
  std::unique_ptr<TStringList> asciiFiles_;
  std::unique_ptr<TClipboardMonitorOptions> clipboardMonitorOptions_;
  std::unique_ptr<TCollisionOptions> collisionOptionsDownload_, collisionOptionsUpload_, collisionOptionsFXP_;
  // Declared before mainOptions_, whose browser lists take column indexes from the options. It is
  // therefore constructed before that member and destroyed after it.
  TColumnBytes columnIndexes_;
  std::unique_ptr<TDialUpOptions> dialUpOptions_;
  std::unique_ptr<TFileSearchOptions> fileSearchOptions_;
  std::unique_ptr<TStringList> filesToScan_;
  std::unique_ptr<TListViewOptions> listViewOptions_;
  std::unique_ptr<TLogOptions> logOptions_;
  std::unique_ptr<TMainOptions> mainOptions_;
  std::unique_ptr<TManagerOptions> managerOptions_;
  std::unique_ptr<TProxyItems> proxyItems_;
  std::unique_ptr<TStringList> quickConnectHistory_;
  std::unique_ptr<TScannerOptions> scannerOptions_;
  std::unique_ptr<TSessionManagerOptions> sessionManagerOptions_;
  std::unique_ptr<TStringList> siteHistory_;
  std::unique_ptr<TSoundEventsOptions> soundEventsOptions_;
  std::unique_ptr<TStringList> urlHistory_;
  std::unique_ptr<TStringList> viewableFiles_;
  // Null until then, so code that reads the list has to allow for a run in which no temporary file
  // was registered.
  std::unique_ptr<TStringList> tempFiles_;  // made on first use
  bool tempFilesRemoved_ = false;

  // Friendship lets the free shut-down function reach the private RemoveTempFilesNow, which stays
  // out of reach for ordinary users of the options; deleting the files early would pull them from
  // under programs still using them.
  friend void GlobalOptionsShutdown();
  void RemoveTempFilesNow();

 protected:
  // Options still at what the file (or its absence) gave need no file: a host
  // that changes nothing, such as a one-off transfer, writes and syncs nothing.
  bool NeedsSave() override { return SettingsChanged(); }
};

// The options file: fixed at start-up (a path whose folder exists is kept,
// else the registry value "OptionsFile", else beside the library).
std::string OptionsFileName();
// Hosts and tests name another file before the options are first used.
void SetOptionsFileName(const std::string& fileName);
// The process-wide options, made and loaded on first use.
TGlobalOptions& GlobalOptions();
// Saves the options, deletes the temporary files, forgets the file name.
void GlobalOptionsShutdown();

}  // namespace ferlo
