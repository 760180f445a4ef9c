/*
 * Implements a list of strings, each with an attached pointer, that can keep itself sorted, along
 * with the text comparisons it uses. AnsiCompareText ignores case and decides sorting, searching
 * and name matching alike, so binary search agrees with the stored order. While sorted_ is set,
 * AddObject picks the place through Find, and Put, InsertObject and Move to another index are
 * refused because they could break that order. On the same items the list also offers "name=value"
 * access and conversion to and from line text and comma text.
 */
#include "rtl/string_list.h"

#include <algorithm>

#include "platform/locale.h"
#include "rtl/format.h"

namespace ferlo {
namespace {

// Collation stops at a NUL byte; what follows it is ordered by the tie-break.
int Collate(const std::string& a, const std::string& b) { return platform::CollateUser(a, b); }

// Writes the code point in one to four bytes, six bits in each byte after the first: U+00E9
// becomes C3 A9. The range is not checked here, so the caller must pass a valid code point.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Lower case of a UTF-8 text; bytes that are not well-formed UTF-8 are kept.
std::string LowerForCompare(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    // The length test comes first, so the loop never reads past the end of the text.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Rejects values that have a shorter encoding (E0 80 80 decodes to 0), surrogates, and
    // anything above U+10FFFF.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    // Only the first byte is copied and decoding resumes at the next one, so a valid character
    // after a broken start is still recognised.
    if (!ok) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    uint32_t lower = platform::LowerUser(cp);
    // A mapping that cannot be encoded in UTF-8 is dropped in favour of the original character.
    if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) lower = cp;
    AppendUtf8(out, lower);
    i += len;
  }
  return out;
}

bool IsAscii(const std::string& s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

// Collation may call different strings equal; the byte comparison then decides, so 0 means
// identical strings. That second result is brought to -1, 0 or 1.
int AnsiCompareStr(const std::string& a, const std::string& b) {
  int r = Collate(a, b);
  if (r != 0) return r;
  r = a.compare(b);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Has no byte tie-break: texts that differ only in case compare equal, and the list treats them as
// duplicates. Pure ASCII pairs take a shorter path with the same lowering; one non-ASCII byte in
// either text sends both through LowerForCompare.
int AnsiCompareText(const std::string& a, const std::string& b) {
  if (IsAscii(a) && IsAscii(b)) {
    std::string la(a), lb(b);
    for (char& c : la)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    for (char& c : lb)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return Collate(la, lb);
  }
  return Collate(LowerForCompare(a), LowerForCompare(b));
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) throw EStringListError(Format("List index out of bounds (%d)", index));
}

const std::string& TStringList::Get(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].String;
}

void TStringList::Put(int index, const std::string& s) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted string list");
  CheckIndex(index);
  items_[static_cast<size_t>(index)].String = s;
}

void* TStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].Object;
}

void TStringList::PutObject(int index, void* object) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].Object = object;
}

// Unsorted, the item goes to the end and duplicates_ is not consulted. Sorted, Find sets index
// even when it finds nothing, and that is where the item goes. With dupIgnore the index of the
// existing item is returned and the new object is not stored; an accepted duplicate lands before
// its equals.
int TStringList::AddObject(const std::string& s, void* object) {
  int index = Count();
  if (sorted_ && Find(s, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError("String list does not allow duplicates");
  }
  InsertItem(index, s, object);
  return index;
}

void TStringList::AddStrings(const TStringList& other) {
  if (&other == this) {
    // Adding to items_ while walking it would invalidate the iteration, so the list is added to
    // itself from a copy.
    std::vector<Item> copy = items_;
    for (const Item& it : copy) AddObject(it.String, it.Object);
    return;
  }
  for (const Item& it : other.items_) AddObject(it.String, it.Object);
}

void TStringList::InsertObject(int index, const std::string& s, void* object) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted string list");
  // Index equal to Count() is allowed and appends, which is why CheckIndex is not used.
  if (index < 0 || index > Count()) throw EStringListError(Format("List index out of bounds (%d)", index));
  InsertItem(index, s, object);
}

void TStringList::InsertItem(int index, const std::string& s, void* object) {
  // The Item is built before insert shifts anything, so s may refer to a string of this same list.
  items_.insert(items_.begin() + index, Item{s, object});
}

void TStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TStringList::Clear() { items_.clear(); }

void TStringList::Exchange(int index1, int index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  std::swap(items_[static_cast<size_t>(index1)], items_[static_cast<size_t>(index2)]);
}

void TStringList::Move(int curIndex, int newIndex) {
  // Comes before the other checks, so equal indexes never raise, even on a sorted list or out of
  // range.
  if (curIndex == newIndex) return;
  if (sorted_) throw EStringListError("Operation not allowed on sorted string list");
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  // newIndex is the final place, counted after the removal: moving 0 to 2 in A B C D gives B C A
  // D. Both indexes are checked before anything changes.
  Item it = std::move(items_[static_cast<size_t>(curIndex)]);
  items_.erase(items_.begin() + curIndex);
  items_.insert(items_.begin() + newIndex, std::move(it));
}

void TStringList::Assign(const TStringList& source) {
  // Without this, Clear would empty the source before it is read.
  if (&source == this) return;
  Clear();
  // Items are added one by one under this list's own sorting and duplicate rule; those settings
  // are not taken from source.
  AddStrings(source);
}

// Both ways give the lowest matching index: binary search when sorted, a scan from the front
// otherwise.
int TStringList::IndexOf(const std::string& s) const {
  if (sorted_) {
    int index;
    return Find(s, index) ? index : -1;
  }
  for (size_t i = 0; i < items_.size(); ++i)
    if (AnsiCompareText(items_[i].String, s) == 0) return static_cast<int>(i);
  return -1;
}

// The items must already be ordered by cmp. index is set in both cases, to the match or to the
// place where s belongs: in a, c, c, e looking for c gives 1 and true, looking for d gives 3 and
// false.
bool TStringList::FindWith(const std::string& s, int& index,
                           int (*cmp)(const std::string&, const std::string&)) const {
  // Lower bound: the first item not below s, which is the lowest of equal ones.
  int lo = 0, hi = Count();
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (cmp(items_[static_cast<size_t>(mid)].String, s) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  index = lo;
  return lo < Count() && cmp(items_[static_cast<size_t>(lo)].String, s) == 0;
}

bool TStringList::Find(const std::string& s, int& index) const { return FindWith(s, index, AnsiCompareText); }

void TStringList::SortWith(int (*cmp)(const std::string&, const std::string&)) {
  // Stable, so items that compare equal keep their relative order.
  std::stable_sort(items_.begin(), items_.end(),
                   [cmp](const Item& a, const Item& b) { return cmp(a.String, b.String) < 0; });
}

void TStringList::Sort() { SortWith(AnsiCompareText); }

void TStringList::SetSorted(bool value) {
  if (value == sorted_) return;
  // Sorts before the flag is set, since Find relies on the order. Duplicates already present stay,
  // and switching sorting off leaves the order as it is.
  if (value) Sort();
  sorted_ = value;
}

int TStringList::IndexOfObject(const void* object) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].Object == object) return static_cast<int>(i);
  return -1;
}

// The name ends at the first '='; lines without one are skipped. Scans from the front even in a
// sorted list, and the first match wins.
int TStringList::IndexOfName(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::string& s = items_[i].String;
    auto eq = s.find('=');
    if (eq != std::string::npos && AnsiCompareText(s.substr(0, eq), name) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::string TStringList::Names(int index) const {
  const std::string& s = Get(index);
  auto eq = s.find('=');
  // An empty result can mean no '=' at all, or a line that starts with one.
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

std::string TStringList::Values(const std::string& name) const {
  int i = IndexOfName(name);
  if (i < 0) return std::string();
  const std::string& s = items_[static_cast<size_t>(i)].String;
  // IndexOfName returns only lines with '=', so find succeeds here. For "a=b=c" the value is
  // "b=c". An empty result does not tell a missing name from an empty value.
  return s.substr(s.find('=') + 1);
}

void TStringList::SetValue(const std::string& name, const std::string& value) {
  int i = IndexOfName(name);
  // An empty value removes the line instead of storing "name="; if the name is absent, nothing
  // happens.
  if (value.empty()) {
    if (i >= 0) Delete(i);
    return;
  }
  std::string line = name + "=" + value;
  if (i < 0) {
    Add(line);
  } else if (sorted_) {
    // Same name, so the item keeps its place.
    items_[static_cast<size_t>(i)].String = line;
  } else {
    Put(i, line);
  }
}

std::string TStringList::Text() const {
  std::string out;
  for (const Item& it : items_) {
    out += it.String;
    // The last line gets its break too, and SetText does not turn that final break into an extra
    // empty line.
    out += "\r\n";
  }
  return out;
}

void TStringList::SetText(const std::string& text) {
  Clear();
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t start = i;
    while (i < n && text[i] != '\r' && text[i] != '\n') ++i;
    Add(text.substr(start, i - start));
    // CR, LF and CR LF each count as one break, so the order of these two tests matters.
    // "a\r\n\r\nb" gives a, an empty line and b.
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') ++i;
  }
}

std::string TStringList::CommaText() const {
  std::string out;
  for (size_t k = 0; k < items_.size(); ++k) {
    if (k) out += ',';
    const std::string& s = items_[k].String;
    // A lone empty item is written as "" in quotes, because empty output would look like an empty
    // list.
    bool quote = s.empty() && items_.size() == 1;
    for (unsigned char c : s)
      if (c <= ' ' || c == '"' || c == ',') quote = true;
    if (!quote) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      // Inner quotes are doubled, which SetCommaText undoes.
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// Blanks separate items just as commas do, unless quoted: a "b ""c""", d gives a, then b "c", then
// d. Blanks around a comma are dropped.
void TStringList::SetCommaText(const std::string& text) {
  Clear();
  size_t i = 0, n = text.size();
  auto skipBlanks = [&] {
    while (i < n && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  };
  skipBlanks();
  while (i < n) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      // If the closing quote is missing, the item runs to the end of the text.
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item += text[i++];
      }
    } else {
      // The item may be empty: in a,,b the second comma stops the scan at once and gives an empty
      // item, and the step over that comma below keeps the outer loop moving.
      size_t start = i;
      while (i < n && static_cast<unsigned char>(text[i]) > ' ' && text[i] != ',') ++i;
      item = text.substr(start, i - start);
    }
    Add(item);
    skipBlanks();
    if (i < n && text[i] == ',') {
      ++i;
      skipBlanks();
    }
  }
}

// Copies the strings only; the attached objects are left out.
std::vector<std::string> TStringList::ToVector() const {
  std::vector<std::string> v;
  v.reserve(items_.size());
  for (const Item& it : items_) v.push_back(it.String);
  return v;
}

void TStringList::FromVector(const std::vector<std::string>& lines) {
  Clear();
  for (const std::string& s : lines) Add(s);
}

}  // namespace ferlo
