// A list of strings with an object pointer per item, optionally sorted, with a
// rule for duplicates; the comparisons follow the user's collation.
#pragma once
#include <string>
#include <vector>

#include "rtl/exceptions.h"
#include "rtl/object.h"

namespace ferlo {

FERLO_EXCEPTION(EStringListError, EListError)

// The user locale's collation, read once (LC_COLLATE / LC_CTYPE of the
// environment). AnsiCompareStr takes case into account and orders strings that
// collate alike by their bytes, so it answers 0 only for equal texts;
// AnsiCompareText ignores case.
int AnsiCompareStr(const std::string& a, const std::string& b);
int AnsiCompareText(const std::string& a, const std::string& b);
inline bool AnsiSameText(const std::string& a, const std::string& b) { return AnsiCompareText(a, b) == 0; }

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStringList : public TObject {
  FERLO_CLASS(TStringList, TObject)
 public:
  TStringList() = default;
  ~TStringList() override = default;
  TStringList(const TStringList&) = delete;
  TStringList& operator=(const TStringList&) = delete;

  int Count() const { return static_cast<int>(items_.size()); }
  bool Empty() const { return items_.empty(); }
  // Raise EStringListError for an index out of range.
  const std::string& Get(int index) const;
  const std::string& operator[](int index) const { return Get(index); }
  void Put(int index, const std::string& s);  // not on a sorted list
  void* Objects(int index) const;
  void PutObject(int index, void* object);

  // On a sorted list the string goes to its place; a duplicate is dropped
  // (dupIgnore, answering the index of the one held), added (dupAccept) or
  // refused with EStringListError (dupError).
  int Add(const std::string& s) { return AddObject(s, nullptr); }
  virtual int AddObject(const std::string& s, void* object);
  void AddStrings(const TStringList& other);
  void Insert(int index, const std::string& s) { InsertObject(index, s, nullptr); }
  void InsertObject(int index, const std::string& s, void* object);  // not on a sorted list
  void Delete(int index);
  void Clear();
  void Exchange(int index1, int index2);
  void Move(int curIndex, int newIndex);
  void Assign(const TStringList& source);  // strings and objects, not the sorting rules

  // Index of the first item equal to s (ignoring case), or -1.
  virtual int IndexOf(const std::string& s) const;
  // Binary search of a sorted list: on a hit index is the item's index (the
  // lowest among equal items when duplicates are accepted), on a miss the
  // insertion point.
  virtual bool Find(const std::string& s, int& index) const;
  virtual void Sort();
  int IndexOfObject(const void* object) const;

  bool Sorted() const { return sorted_; }
  void SetSorted(bool value);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates value) { duplicates_ = value; }

  // "Name=Value" items. Names compare ignoring case.
  int IndexOfName(const std::string& name) const;
  std::string Names(int index) const;
  std::string Values(const std::string& name) const;
  // An empty value removes the item; an unknown name adds one.
  void SetValue(const std::string& name, const std::string& value);

  // Every item followed by CR LF. Setting splits at CR, LF or CR LF; a final
  // break adds no empty item.
  std::string Text() const;
  void SetText(const std::string& text);
  // Items separated by commas, quoted with '"' when they hold a blank, a
  // control character, a comma or a quote.
  std::string CommaText() const;
  void SetCommaText(const std::string& text);

  std::vector<std::string> ToVector() const;
  void FromVector(const std::vector<std::string>& lines);

 protected:
  // Sorts with cmp (negative, 0, positive), keeping equal items in order.
  void SortWith(int (*cmp)(const std::string&, const std::string&));
  // Binary search with cmp, honouring the duplicates rule as Find does.
  bool FindWith(const std::string& s, int& index, int (*cmp)(const std::string&, const std::string&)) const;
  void InsertItem(int index, const std::string& s, void* object);

 private:
  struct Item {
    std::string String;
    void* Object;
  };
  void CheckIndex(int index) const;

  std::vector<Item> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = dupIgnore;
};

// Where a caller takes any list of strings.
using TStrings = TStringList;

}  // namespace ferlo
