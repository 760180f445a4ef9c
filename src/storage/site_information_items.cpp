/*
 * Describes the small settings objects that belong to a site (conversions, custom commands,
 * proxies, fire wall, FXP, statistics, folder history) so that generic property code can handle
 * them, and expands the macros in custom command lines. A settings class gives its properties in a
 * static table that continues its base class's table, and ResetToDefaults fills new objects from
 * such tables. A command line travels through a MacroText: first the answers to prompts go in,
 * then the values of the file item, then dates with a format of their own, and doubled percent
 * signs are reduced last. The expansion works on a local copy and keeps nothing between calls.
 */
#include "storage/site_information_items.h"

#include <string_view>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/format.h"
#include "rtl/format_settings.h"
#include "storage/site_information_props.h"
#include "util/texts.h"

namespace ferlo {

// These lists carry no numbers, so the position of a name is what ties it to its enum value. A new
// enum value needs its name at the matching place, and reordering a list changes what every later
// name stands for.
const TEnumNames AutoUploadNames{{"auDisabled", "auPrompt", "auEnabled"}};
const TEnumNames CaseConversionNames{{"ccNone", "ccLower", "ccUpper", "ccCapitalizeFirst", "ccCapitalizeAll"}};
const TEnumNames FireWallTypeNames{{"ftNone", "ftProxy", "ftSocks4", "ftSocks4A", "ftSocks5"}};
const TEnumNames CacheActivationNames{{"caAlwaysOff", "caSessionOnly", "caAlwaysOn"}};
const TEnumNames FTPSecurityNames{{"fsNone", "fsWhenOffered", "fsRequired"}};
const TEnumNames UnsupportedFeatureNames{{"ufResume", "ufPeristentXferMode", "ufTimeStamping", "ufAbsolutePaths",
                                          "ufPASVMode", "ufIndirectPORT", "ufSITE", "ufCHMOD", "ufPWD"}};

// --- TReplaceableItem --------------------------------------------------------------

TReplaceableItem::TReplaceableItem(TCollection* collection) : TCollectionItem(collection) { ResetToDefaults(*this); }

// The table is a function-local static: it is built once, on the first call, and C++ guarantees
// that threads calling at the same time wait for that. The base table is fetched while building,
// so the tables come up in the right order whatever the link order.
const TPropertyTable& TReplaceableItem::PropertyTable() {
  using T = TReplaceableItem;
  // The defaults named here are also the starting values of a new item, because the constructor
  // applies them through ResetToDefaults. Changing one therefore changes new items too.
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TCollectionItem::PropertyTable())
                                      .Boolean("CaseSensitive", &T::CaseSensitive, false)
                                      .Boolean("ReplaceAll", &T::ReplaceAll, true)
                                      .String("UnwantedSubString", &T::UnwantedSubString)
                                      .String("WantedSubString", &T::WantedSubString)
                                      .Done();
  return t;
}

// The factory lets the generic collection create items of the right type; the item's constructor
// then sets its own defaults.
TReplaceableItems::TReplaceableItems()
    : TCollection([](TCollection* c) { return std::make_unique<TReplaceableItem>(c); }) {}

// --- TConversionOptions ------------------------------------------------------------

TConversionOptions::TConversionOptions() : replaceableStrings_(std::make_unique<TReplaceableItems>()) {
  // The replacement list is made in the initialiser list because the table's accessors work on it,
  // so it has to exist before the defaults are applied.
  ResetToDefaults(*this);
}

const TPropertyTable& TConversionOptions::PropertyTable() {
  using T = TConversionOptions;
  // The Stored test goes by the number of replacements, so an empty list is left out.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
          .Enum("CaseConversion", CaseConversionNames, &T::CaseConversion, ccNone)
          .CollectionProp("ReplaceableStrings", [](const T& o) -> TCollection* { return o.replaceableStrings_.get(); })
          .Stored([](const T& o) { return o.replaceableStrings_->Count() > 0; })
          .Boolean("UseShortName", &T::UseShortName, false)
          .Done();
  return t;
}

// One active part is enough. A replacement counts by being in the list, whatever strings it holds;
// ccNone, no short name and an empty list together give false.
bool TConversionOptions::InUse() const {
  return CaseConversion != ccNone || UseShortName || replaceableStrings_->Count() > 0;
}

// --- TCustomCommand ----------------------------------------------------------------

TCustomCommand::TCustomCommand(TCollection* collection)
    : TNamedCollectionItem(collection), commands_(std::make_unique<TStringList>()) {}

const TPropertyTable& TCustomCommand::PropertyTable() {
  using T = TCustomCommand;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TNamedCollectionItem::PropertyTable())
                                      .StringListProp(
                                          "Commands", [](const T& o) { return o.commands_->ToVector(); },
                                          [](T& o, const std::vector<std::string>& v) { o.commands_->FromVector(v); })
                                      .Boolean("RefreshWhenDone", &T::RefreshWhenDone, true)
                                      .Done();
  return t;
}

bool TCustomCommand::UsesCurrentFolder() const {
  std::string text;
  // The lines are joined with a line break so that a macro cannot appear across two of them: "%c"
  // ending one line and "f%" starting the next do not make "%cf%".
  for (int i = 0; i < commands_->Count(); ++i) {
    if (i > 0) text += "\r\n";
    text += commands_->Get(i);
  }
  return text.find("%cf%") != std::string::npos;
}

// The prompt form is recognised by its opening alone; a closing "]%" is not looked for here.
bool TCustomCommand::NeedsParameter(const std::string& line) {
  return line.find("%p%") != std::string::npos || line.find("%p[") != std::string::npos;
}

namespace {

// The text being expanded, with a mark on every byte that came from the line
// itself. Macros are only recognised in such bytes, so an inserted value (a
// file named "%fn%") is never expanded again, and every step shortens the
// line's own text: the expansion always ends.
class MacroText {
 public:
  // At the start every byte belongs to the line. From here on Erase and Insert must change both
  // members alike, since own_[i] describes s_[i].
  explicit MacroText(const std::string& line) : s_(line), own_(line.size(), true) {}

  size_t Size() const { return s_.size(); }
  const std::string& Text() const { return s_; }
  // The index is not checked, nor is it in Own, so callers compare it with Size first.
  char At(size_t i) const { return s_[i]; }
  bool Own(size_t i) const { return own_[i]; }

  // A hit needs every byte to match and to be the line's own, so a macro cannot be formed partly
  // from an inserted value. The bound is written as a sum because a subtraction would wrap round
  // for a text shorter than the pattern.
  size_t Find(std::string_view what, size_t from = 0) const {
    for (size_t i = from; i + what.size() <= s_.size(); ++i) {
      bool hit = true;
      for (size_t k = 0; k < what.size() && hit; ++k) hit = own_[i + k] && s_[i + k] == what[k];
      if (hit) return i;
    }
    return std::string::npos;
  }
  void Erase(size_t pos, size_t count) {
    // The count is cut at the end of the text, but pos itself must not lie beyond Size, or the
    // unsigned subtraction wraps.
    count = std::min(count, s_.size() - pos);
    s_.erase(pos, count);
    own_.erase(own_.begin() + static_cast<ptrdiff_t>(pos), own_.begin() + static_cast<ptrdiff_t>(pos + count));
  }
  void Insert(size_t pos, const std::string& value) {
    s_.insert(pos, value);
    // The new bytes are marked as foreign, which hides them from Find and keeps their percent
    // signs from being paired in Finish.
    own_.insert(own_.begin() + static_cast<ptrdiff_t>(pos), value.size(), false);
  }
  // "%%" of the line's own text becomes "%".
  std::string Finish() const {
    std::string out;
    out.reserve(s_.size());
    for (size_t i = 0; i < s_.size(); ++i) {
      out += s_[i];
      // Skipping the partner takes the signs in pairs from the left: "100%%" gives "100%" and
      // "%%%" gives "%%". A single sign stays, and a file name containing "%%" keeps both.
      if (s_[i] == '%' && own_[i] && i + 1 < s_.size() && s_[i + 1] == '%' && own_[i + 1]) ++i;
    }
    return out;
  }

 private:
  std::string s_;
  std::vector<bool> own_;
};

// A date format in the runtime's pattern letters (yyyy, mm, dd, hh, nn, ss, ...)
// as the strftime pattern that writes the same.
std::string DatePatternToStrftime(const std::string& f) {
  // The formats in these settings are strftime patterns already, as FormatMacroDate passes them on
  // directly, so they are pasted in without translation.
  const TFormatSettings& fs = FormatSettings();
  std::string out;
  bool hourSeen = false;
  bool twelveHour = false;
  {
    std::string lower = LowerCase(f);
    // This is settled before the main loop because the marker usually follows the hour: in "hh:nn
    // am/pm" the hour must already come out as "%I" when it is reached, giving "%I:%M %p".
    twelveHour = lower.find("am/pm") != std::string::npos || lower.find("a/p") != std::string::npos;
  }
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    char lc = AsciiLower(c);
    size_t run = 1;
    while (i + run < f.size() && AsciiLower(f[i + run]) == lc) ++run;
    if (c == '"' || c == '\'') {
      // Quoted text is copied literally, with percent signs doubled for strftime. Without a
      // closing quote the rest of the format is taken as text, and i then lies past the end, which
      // stops the loop.
      size_t end = f.find(c, i + 1);
      if (end == std::string::npos) end = f.size();
      for (size_t k = i + 1; k < end; ++k) out += f[k] == '%' ? std::string("%%") : std::string(1, f[k]);
      i = end + 1;
      continue;
    }
    // Tested ahead of the switch, where a plain "a" is just copied. Its length is added here
    // because run covers only the repeated letter.
    if (lc == 'a' && (LowerCase(f.substr(i, 5)) == "am/pm" || LowerCase(f.substr(i, 3)) == "a/p")) {
      out += "%p";
      i += LowerCase(f.substr(i, 5)) == "am/pm" ? 5 : 3;
      continue;
    }
    switch (lc) {
      case 'y':
        out += run <= 2 ? "%y" : "%Y";
        break;
      case 'm':
        // One or two letters after an hour mean minutes: "hh:mm" gives "%H:%M", while "yyyy-mm-dd"
        // gives "%Y-%m-%d". Three or more are a month name even after an hour.
        if (hourSeen && run <= 2)
          out += run == 1 ? "%-M" : "%M";
        else
          out += run == 1 ? "%-m" : run == 2 ? "%m" : run == 3 ? "%b" : "%B";
        break;
      case 'd':
        // The minus in "%-d" drops the leading zero, so the fifth day is "5" with one letter and
        // "05" with two; it is an extension of the C library, not standard C.
        out += run == 1   ? "%-d"
               : run == 2 ? "%d"
               : run == 3 ? "%a"
               : run == 4 ? "%A"
               : run == 5 ? fs.ShortDateFormat
                          : fs.LongDateFormat;
        break;
      case 'h':
        out += twelveHour ? (run == 1 ? "%-I" : "%I") : (run == 1 ? "%-H" : "%H");
        break;
      case 'n':
        out += run == 1 ? "%-M" : "%M";
        break;
      case 's':
        out += run == 1 ? "%-S" : "%S";
        break;
      case 'z':
        // No fraction of a second is looked up: the letters become fixed zeros.
        out += run >= 3 ? "000" : "0";
        break;
      case 'c':
        out += fs.ShortDateFormat + " " + fs.LongTimeFormat;
        // Only one letter is consumed, so each further "c" writes the date and time again.
        run = 1;
        break;
      case 't':
        out += run == 1 ? fs.ShortTimeFormat : fs.LongTimeFormat;
        // At most two letters are consumed, so "ttt" is the long time followed by the short one.
        run = std::min<size_t>(run, 2);
        break;
      case '%':
        // Each percent sign is doubled so that strftime prints it instead of reading a conversion.
        out += std::string(2 * run, '%');
        break;
      default:
        out.append(run, c);
        break;
    }
    // An "m" right after the hour (past separators) is the minute.
    if (lc == 'h')
      hourSeen = true;
    else if (lc != ':' && lc != ' ')
      hourSeen = false;
    i += run;
  }
  return out;
}

std::string FormatMacroDate(const std::string& format, double date) {
  // An empty format, as from "%fd[]%", means the short date and the long time of the settings.
  if (format.empty()) {
    const TFormatSettings& fs = FormatSettings();
    return FormatDateTimeText(fs.ShortDateFormat + " " + fs.LongTimeFormat, date);
  }
  return FormatDateTimeText(DatePatternToStrftime(format), date);
}

}  // namespace

// The empty prompt function skips the parameter step, so "%p%" and "%p[...]%" are not asked for
// and stay in the text.
std::string TCustomCommand::ExpandCommandMacros(const TCommandMacroSource* item, const std::string& line) {
  return ExpandCommandMacros(item, line, TParameterPrompt());
}

std::string TCustomCommand::ExpandCommandMacros(const TCommandMacroSource* item, const std::string& line,
                                                const TParameterPrompt& ask) {
  // Without a prompt function or without an item the matching step is skipped and its macros stay.
  // Parameters come first, and since answers are inserted as foreign text, an answer of "%fn%" is
  // not replaced by the file name afterwards.
  MacroText t(line);
  if (ask) {
    // "%p%" or "%p[prompt]%"; a "%p" followed by anything else is text.
    size_t from = 0;
    for (;;) {
      const size_t p = t.Find("%p", from);
      if (p == std::string::npos) break;
      size_t end = std::string::npos;
      std::string prompt;
      if (p + 2 < t.Size() && t.At(p + 2) == '%' && t.Own(p + 2)) {
        end = p + 3;
      } else if (p + 2 < t.Size() && t.At(p + 2) == '[' && t.Own(p + 2)) {
        // In "put %p[Name]% x" p is 4 and close is 11, so the prompt is the 4 bytes from 7, end is
        // 13 and 9 bytes are replaced by the answer.
        const size_t close = t.Find("]%", p + 3);
        if (close != std::string::npos) {
          prompt = t.Text().substr(p + 3, close - p - 3);
          end = close + 2;
        }
      }
      if (end == std::string::npos) {
        // Moving on by one byte is what keeps the search from finding the same "%p" for ever.
        from = p + 1;
        continue;
      }
      std::string value;
      // When ask returns false the prompt was declined and the expansion is given up through
      // Abort, so no half-filled command is returned.
      if (!ask(prompt, value)) Abort();
      t.Erase(p, end - p);
      t.Insert(p, value);
      from = p + value.size();
    }
  }
  if (item) {
    static constexpr const char* kFileMacros[] = {"%cf%", "%fp%", "%ff%", "%fn%", "%fs%", "%fd%"};
    bool changed = true;
    // Removing a macro whose value is empty joins the bytes on either side, which can complete
    // another macro, so the passes go on until one changes nothing.
    while (changed) {
      changed = false;
      for (bool found = true; found;) {
        found = false;
        for (const char* macro : kFileMacros) {
          size_t p = t.Find(macro);
          if (p == std::string::npos) continue;
          const std::string_view m(macro);
          std::string value;
          if (m == "%cf%")
            value = item->TopmostFolder();
          else if (m == "%fp%")
            value = item->FullPath();
          else if (m == "%ff%")
            value = item->Folder();
          else if (m == "%fn%")
            value = item->Name();
          else if (m == "%fs%")
            value = std::to_string(item->Size());
          else
            value = FormatDateTimeText("%Y%m%d%H%M%S", item->Date());
          // The fixed 4 holds because every entry in kFileMacros is four bytes long; a macro of
          // another length would need its own count.
          t.Erase(p, 4);
          t.Insert(p, value);
          found = changed = true;
        }
      }
      // Dates with a format of their own: %fd[format]%.
      for (;;) {
        // The loop above has used up the plain "%fd%", so what is looked for here is the form with
        // a bracket.
        size_t p = t.Find("%fd");
        if (p == std::string::npos) break;
        if (p + 6 <= t.Size() && SameText(t.Text().substr(p + 4, 2), "%p")) break;
        t.Erase(p, 3);
        std::string format;
        if (p + 1 < t.Size() && t.At(p) == '[') {
          size_t close = t.Text().find(']', p + 1);
          // For "[yyyy-mm-dd]%" the bracket closes 11 bytes after p, so the format is the 10 bytes
          // between and 12 are erased, leaving the final percent sign for the next step. Without a
          // closing bracket the format runs to the end of the line.
          size_t end = close == std::string::npos ? t.Size() : close;
          format = t.Text().substr(p + 1, end - p - 1);
          t.Erase(p, (close == std::string::npos ? t.Size() : close + 1) - p);
        }
        if (p < t.Size()) t.Erase(p, 1);
        t.Insert(p, FormatMacroDate(format, item->Date()));
        changed = true;
      }
    }
  }
  return t.Finish();
}

TCustomCommands::TCustomCommands(TPersistent* owner) : TNamedCollection(owner, NamedItemFactory<TCustomCommand>()) {}

// --- TProxyItem ----------------------------------------------------------------------

const TPropertyTable& TProxyItem::PropertyTable() {
  using T = TProxyItem;
  // UserParameters is left out when it equals "%username%", the value the factory in TProxyItems
  // gives to new items. The two must change together, or items saved without it would come back
  // different.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TNamedCollectionItem::PropertyTable())
          .Boolean("LogOnFirst", &T::LogOnFirst, true)
          .String("SpecialCommand", &T::SpecialCommand)
          .String("UserParameters", &T::UserParameters)
          .Stored([](const T& o) { return !o.UserParameters.empty() && o.UserParameters != "%username%"; })
          .Done();
  return t;
}

TProxyItems::TProxyItems(TPersistent* owner)
    : TNamedCollection(owner, [](TCollection* c) -> std::unique_ptr<TCollectionItem> {
        auto item = std::make_unique<TProxyItem>(c);
        // The table names no default for UserParameters, so the reset has to come first and the
        // value is set after it.
        ResetToDefaults(*item);
        item->UserParameters = "%username%";
        return item;
      }) {}

void TProxyItems::EnsureDefaultProxyItems() {
  struct Default {
    const char* name;
    bool logOnFirst;
    const char* specialCommand;
    const char* userParameters;
  };
  static constexpr Default kDefaults[] = {
      {"Site", true, "SITE %server%:%port%", "%username%"},
      {"Open", false, "OPEN %server%:%port%", "%username%"},
      {"User After Logon", true, "", "%username%@%server%:%port%"},
      {"User With No Logon", false, "", "%username%@%server%:%port%"},
      {"Transparent", true, "", "%username%"},
  };
  for (const Default& d : kDefaults) {
    // A proxy found by name is left as it is, so edits to it survive and repeated calls add no
    // duplicates. One that was renamed or removed is added again under its default name.
    if (FindByName(d.name)) continue;
    TProxyItem* item = AddItem();
    item->SetDisplayName(d.name);
    item->LogOnFirst = d.logOnFirst;
    item->SpecialCommand = d.specialCommand;
    item->UserParameters = d.userParameters;
  }
}

// --- Fire wall, FXP, statistics --------------------------------------------------

const TPropertyTable& TFireWallOptions::PropertyTable() {
  using T = TFireWallOptions;
  // The test on PasswordSaved belongs to the password: clearing that flag keeps the password out
  // of the stored properties while the object still holds it in memory.
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Enum("FireWallType", FireWallTypeNames, &T::FireWallType, ftNone)
                                      .String("HostName", &T::HostName)
                                      .Integer("Port", &T::Port, 21)
                                      .String("UserName", &T::UserName)
                                      .String("Password", &T::Password)
                                      .Stored([](const T& o) { return o.PasswordSaved; })
                                      .Boolean("PasswordSaved", &T::PasswordSaved, true)
                                      .String("ProxyName", &T::ProxyName)
                                      .Done();
  return t;
}

const TPropertyTable& TFXPOptions::PropertyTable() {
  using T = TFXPOptions;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Boolean("SendSTORCommandFirst", &T::SendSTORCommandFirst, true)
                                      .Done();
  return t;
}

const TPropertyTable& TSiteStatistics::PropertyTable() {
  using T = TSiteStatistics;
  // The maximum rates are reached through getter and setter methods, so setting them through the
  // table runs the setters' code; the other entries name fields directly.
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
                                      .Integer("BytesDownloaded", &T::BytesDownloaded)
                                      .Integer("BytesFXPed", &T::BytesFXPed)
                                      .Integer("BytesUploaded", &T::BytesUploaded)
                                      .Integer("FilesDownloaded", &T::FilesDownloaded, 0)
                                      .Integer("FilesFXPed", &T::FilesFXPed, 0)
                                      .Integer("FilesUploaded", &T::FilesUploaded, 0)
                                      .Integer("LastConnectDuration", &T::LastConnectDuration, 0)
                                      .DateTime("LastConnectTime", &T::LastConnectTime)
                                      .IntegerProp("MaxRateDownload", &T::MaxRateDownload, &T::SetMaxRateDownload, 0)
                                      .IntegerProp("MaxRateFXP", &T::MaxRateFXP, &T::SetMaxRateFXP, 0)
                                      .IntegerProp("MaxRateUpload", &T::MaxRateUpload, &T::SetMaxRateUpload, 0)
                                      .Integer("TimesConnected", &T::TimesConnected, 0)
                                      .Integer("TotalConnectDuration", &T::TotalConnectDuration, 0)
                                      .Done();
  return t;
}

// --- Folder history and the cache list ---------------------------------------------

const TPropertyTable& TFolderHistoryEntry::PropertyTable() {
  using T = TFolderHistoryEntry;
  static const TPropertyTable t = TSettingsTableBuilder<T>(&TNamedCollectionItem::PropertyTable())
                                      .DateTime("DateCreated", &T::DateCreated)
                                      .DateTime("DateModified", &T::DateModified)
                                      .Integer("ID", &T::ID, 0)
                                      .Done();
  return t;
}

TFolderHistory::TFolderHistory(TPersistent* owner) : TNamedCollection(owner, NamedItemFactory<TFolderHistoryEntry>()) {}

// The history receives this object as its owner while the object is still being constructed and
// folderHistory_ is not yet set, so the history's constructor must not call back into it.
TCacheList::TCacheList(TSiteInformation* site) : site_(site), folderHistory_(std::make_unique<TFolderHistory>(this)) {}

const TPropertyTable& TCacheList::PropertyTable() {
  using T = TCacheList;
  // A history without entries is not stored.
  static const TPropertyTable t =
      TSettingsTableBuilder<T>(&TPersistent::PropertyTable())
          .CollectionProp("FolderHistory", [](const T& o) -> TCollection* { return o.folderHistory_.get(); })
          .Stored([](const T& o) { return o.folderHistory_->Count() > 0; })
          .Done();
  return t;
}

}  // namespace ferlo
