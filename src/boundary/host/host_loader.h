// What a host uses to load the library and reach its exports.
#pragma once
#include <cstdint>
#include <string>

#include "boundary/ferlo_interfaces.h"
#include "rtl/object.h"

namespace ferlo {

// The library's file name as the components name it.
inline constexpr const char* SFerloLibraryName = "FERLO32E.DLL";

class TFerloLibrary {
 public:
  using TInitializeWinSock = bool (*)();
  using TSetApplicationInstance = void (*)(TObject*);
  using TDebugInitialize = void (*)(int8_t);
  using TSystemIsOnline = bool (*)();
  using TGetFerloInterface = void (*)(TObject*, IFerloComponent**);

  // Loads `fileName` (a Windows module name is translated; a bare name is
  // looked for beside the host executable first, then where the loader looks).
  explicit TFerloLibrary(const std::string& fileName = SFerloLibraryName);
  ~TFerloLibrary();
  TFerloLibrary(const TFerloLibrary&) = delete;
  TFerloLibrary& operator=(const TFerloLibrary&) = delete;

  bool Loaded() const { return module_ != nullptr && InitializeWinSock && SetApplicationInstance && DebugInitialize &&
                               SystemIsOnline && GetFerloInterface; }
  const std::string& FileName() const { return fileName_; }
  const std::string& Error() const { return error_; }

  TInitializeWinSock InitializeWinSock = nullptr;
  TSetApplicationInstance SetApplicationInstance = nullptr;
  TDebugInitialize DebugInitialize = nullptr;
  TSystemIsOnline SystemIsOnline = nullptr;
  TGetFerloInterface GetFerloInterface = nullptr;

 private:
  void* module_ = nullptr;
  std::string fileName_;
  std::string error_;
};

}  // namespace ferlo
