// Time, threads, modules and the machine: the small facts the library asks of the OS.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ferlo::platform {

// Milliseconds since boot, wrapping at 2^32 like GetTickCount.
uint32_t GetTickCount();
void Sleep(uint32_t ms);

// Kernel thread id of the caller (what the debug log prints).
uint32_t CurrentThreadId();
// The thread that loaded the library. Recorded at load; SetMainThread lets a
// loader (or a test) name it explicitly.
uint32_t MainThreadId();
void SetMainThread(uint32_t threadId);
bool IsMainThread();

// Full path of the module (shared object or executable) that holds `address`.
std::string ModuleFileName(const void* address);
// Path of the running executable.
std::string ExecutableFileName();

// Dynamic loading, in place of LoadLibrary/GetProcAddress/FreeLibrary.
void* LoadModule(const std::string& fileName);
void* ModuleSymbol(void* module, const char* name);
void FreeModule(void* module);
// Why the last LoadModule failed, or "".
std::string LastModuleError();
// The platform's file name for a Windows module name: "FERLO32E.DLL" -> "libferlo32e.so".
std::string LocalModuleName(const std::string& windowsName);

// IPv4 addresses of the machine's interfaces that are up, in host order.
std::vector<uint32_t> MachineAddresses();

// What the operating system says of itself, for the debug log banner.
struct OsVersion {
  std::string Name;     // "Linux"
  int Major = 0, Minor = 0, Build = 0;
  std::string Details;  // distribution, in place of a service-pack text
};
OsVersion GetOsVersion();

// Last-modified time of a file as a local TDateTime, or 0 when unknown.
double FileModifiedDateTime(const std::string& fileName);
// Now, as a local TDateTime (days since 1899-12-30).
double Now();

// A variable of the process's environment, empty when it is not set.
std::string GetEnvironmentVariable(const std::string& name);

}  // namespace ferlo::platform
