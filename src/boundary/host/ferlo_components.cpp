/*
 * Connects the host's components to the transfer library, which is loaded when a component first
 * needs its interface object and unloaded when the last live component is destroyed. A public
 * operation passes through a typed getter, which creates the interface object if needed, and then
 * forwards its arguments. Setters keep the value in the component and forward it only if that
 * object exists. The loaded library, its last error and the list of live components are shared by
 * the whole module without a lock. Interface objects must be released before the library goes,
 * because their code lives in it.
 */
#include "boundary/host/ferlo_components.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "boundary/host/host_loader.h"
#include "platform/system.h"
#include "rtl/exceptions.h"

namespace ferlo {

namespace {

// Set only after the required exports were found and initialization succeeded, so non-null means
// ready for use.
std::unique_ptr<TFerloLibrary> g_library;
std::string g_libraryFileName;
std::string g_libraryError;
// Created with the first component, freed with the last.
std::vector<TFerloComponent*>* g_liveComponents = nullptr;

}  // namespace

void TFerloApplication::SetMessagePump(const TFerloMessagePump& pump) { pump_ = pump; }

// Without a pump there is nothing to deliver, and the answer is 0.
int TFerloApplication::ProcessMessages() { return pump_.ProcessMessages ? pump_.ProcessMessages() : 0; }

bool TFerloApplication::WaitMessage(uint32_t timeoutMs) {
  if (pump_.WaitMessage) return pump_.WaitMessage(timeoutMs);
  // Sleeping the full time keeps a host loop from spinning while no library is loaded.
  platform::Sleep(timeoutMs);
  return false;
}

TFerloApplication& Application() {
  static TFerloApplication* app = new TFerloApplication();  // outlives every component
  return *app;
}

void LoadFerloLibrary() {
  // A failed load leaves g_library null, so the next call tries again, possibly with a new file
  // name.
  if (g_library) return;
  // Held locally until the checks below pass; leaving early frees it and never publishes a
  // half-initialized library.
  auto library = std::make_unique<TFerloLibrary>(g_libraryFileName.empty() ? SFerloLibraryName : g_libraryFileName);
  if (library->FileName().empty()) {
    // Copied out before Abort, since unwinding destroys the library object that holds the text.
    g_libraryError = library->Error();
    Abort();
  }
  try {
    // The two optional exports may be missing; the other three may not.
    if (!library->InitializeWinSock || !library->InitializeWinSock()) throw EAbort("InitializeWinSock failed");
    if (!library->SetApplicationInstance) throw EAbort("SetApplicationInstance is missing");
    // From here the library may have installed its pump in the application object, so a later
    // failure has to undo that.
    library->SetApplicationInstance(&Application());
    if (!library->GetFerloInterface) throw EAbort("GetFerloInterface is missing");
  } catch (const std::exception& e) {
    g_libraryError = e.what();
    // The pump's function pointers lead into the library, so they are cleared before it is freed.
    Application().SetMessagePump(TFerloMessagePump{});
    library.reset();
    Abort();
  }
  g_libraryError.clear();
  g_library = std::move(library);
}

void UnloadFerloLibrary() {
  if (!g_library) return;
  // The copy keeps the Unload pointer usable after the application's own pump has been cleared.
  const TFerloMessagePump pump = Application().Pump();
  // The pump's code goes with the library.
  Application().SetMessagePump(TFerloMessagePump{});
  try {
    if (pump.Unload) pump.Unload();
  } catch (...) {
    // Destroying a component never fails.
  }
  try {
    g_library.reset();
  } catch (...) {
    g_library.release();
  }
}

bool FerloLibraryLoaded() { return g_library != nullptr; }
void (*DebugInitializeProc())(int8_t) { return g_library ? g_library->DebugInitialize : nullptr; }
bool (*SystemIsOnlineProc())() { return g_library ? g_library->SystemIsOnline : nullptr; }
void SetFerloLibraryFileName(const std::string& fileName) { g_libraryFileName = fileName; }
std::string FerloLibraryError() { return g_libraryError; }
int LiveComponentCount() { return g_liveComponents ? static_cast<int>(g_liveComponents->size()) : 0; }
// The index must be below LiveComponentCount(); while components live, a larger one throws
// std::out_of_range.
TFerloComponent* LiveComponent(int index) { return g_liveComponents->at(index); }

TFerloComponent::TFerloComponent(TComponent* owner) : TComponent(owner) {
  if (!g_liveComponents) g_liveComponents = new std::vector<TFerloComponent*>();
  g_liveComponents->push_back(this);
}

TFerloComponent::~TFerloComponent() {
  // Must come before the unload below. When a derived destructor has already released the
  // interface, this does nothing.
  ReleaseInterface();
  if (g_liveComponents) {
    g_liveComponents->erase(std::remove(g_liveComponents->begin(), g_liveComponents->end(), this),
                            g_liveComponents->end());
    if (g_liveComponents->empty()) {
      delete g_liveComponents;
      g_liveComponents = nullptr;
      // A component created later starts with a new list and loads the library again on first
      // need.
      UnloadFerloLibrary();
    }
  }
}

void TFerloComponent::EnsureInterface() {
  if (componentIntf_) return;
  LoadFerloLibrary();
  IFerloComponent* intf = nullptr;
  g_library->GetFerloInterface(this, &intf);
  // Until this assignment ComponentIntf() still answers null, even while the library is creating
  // the object.
  componentIntf_ = intf;
  if (!componentIntf_) Abort();
}

void TFerloComponent::ReleaseInterface() {
  IFerloComponent* intf = componentIntf_;
  // Cleared before Release, so code that runs during the release sees no interface and a nested
  // call cannot release it twice.
  componentIntf_ = nullptr;
  try {
    if (intf) intf->Release();
  } catch (...) {
    // Destroying a component never fails.
  }
}

// False without an interface object: nothing can be running, and the library is not loaded just to
// cancel.
bool TFerloComponent::Cancel() { return componentIntf_ && componentIntf_->Cancel(); }

void TFerloBaseTransfer::SetQueueResolving(TQueueResolving value) {
  if (value == queueResolving_) return;
  queueResolving_ = value;
  ApplyQueueResolving();
}

void TFerloBaseTransfer::SetTimeOut(int32_t value) {
  if (value == timeOut_) return;
  timeOut_ = value;
  // With no interface object yet, the value waits here. SetTimeOut(60) before the first download
  // sends nothing; DownloadFile then creates the object through TransferIntf, which pushes 60.
  if (ComponentIntf()) ComponentIntf()->SetTimeOut(value);
}

void TFerloBaseTransfer::SetOnQueueProgress(TQueueProgressEvent handler) {
  onQueueProgress_ = std::move(handler);
  ApplyQueueResolving();
}

void TFerloBaseTransfer::ApplyQueueResolving() {
  if (!ComponentIntf()) return;
  void* p = nullptr;
  if (ComponentIntf()->QueryInterface(IID_IFerloBaseTransfer, &p) != S_OK || !p) return;
  auto* base = static_cast<IFerloBaseTransfer*>(p);
  base->SetQueueResolving(queueResolving_);
  // Gives back the reference QueryInterface took; the component's own one keeps the object alive.
  base->Release();
}

// The returned pointer is borrowed: callers must not release it or keep it past ReleaseInterface.
IFerloTransfer* TFerloTransfer::TransferIntf() {
  EnsureInterface();
  ComponentIntf()->SetTimeOut(TimeOut());
  return Typed<IFerloTransfer>(IID_IFerloTransfer);
}

// The check on ComponentIntf comes first, so asking for the state never loads the library.
bool TFerloTransfer::IsBusy() { return ComponentIntf() && TransferIntf()->IsBusy(); }
bool TFerloTransfer::IsPaused() { return ComponentIntf() && TransferIntf()->IsPaused(); }

bool TFerloTransfer::DownloadFile(const std::string& localFile, const std::string& url, const std::string& refererURL) {
  return TransferIntf()->DownloadFile(localFile.c_str(), url.c_str(), refererURL.c_str());
}

bool TFerloTransfer::DownloadToStream(const std::string& url, const std::string& refererURL, TStream* stream) {
  return TransferIntf()->DownloadToStream(url.c_str(), refererURL.c_str(), stream);
}

bool TFerloTransfer::UploadFile(const std::string& localFile, const std::string& url) {
  return TransferIntf()->UploadFile(localFile.c_str(), url.c_str());
}

bool TFerloTransfer::UploadFromStream(const std::string& url, TStream* stream) {
  return TransferIntf()->UploadFromStream(url.c_str(), stream);
}

bool TFerloTransfer::Pause() { return TransferIntf()->Pause(); }
bool TFerloTransfer::Resume() { return TransferIntf()->Resume(); }

IFerloTransferOptions* TFerloTransfer::OptionsIntf() {
  // Called for its effect only: it creates the interface object and pushes the time-out before the
  // options are used.
  TransferIntf();
  return Typed<IFerloTransferOptions>(IID_IFerloTransferOptions);
}

bool TFerloTransfer::SetSitePath(const std::string& sitePath) { return OptionsIntf()->SetSitePath(sitePath.c_str()); }

bool TFerloTransfer::SetSiteProperty(const std::string& name, const std::string& value) {
  return OptionsIntf()->SetSiteProperty(name.c_str(), value.c_str());
}

void TFerloTransfer::SetResumeDownloads(bool resume) { OptionsIntf()->SetResumeDownloads(resume); }

void TFerloTransfer::SetResumeUploads(bool resume) { OptionsIntf()->SetResumeUploads(resume); }

bool TFerloTransfer::SetTransferMode(int32_t mode) { return OptionsIntf()->SetTransferMode(mode); }

void TFerloTransfer::SetVerifyCertificates(bool verify) { OptionsIntf()->SetVerifyCertificates(verify); }

// A plain function pointer crosses the library boundary, so the component travels in data as the
// pointer ListFolder passed.
void TFerloTransfer::FolderListed(void* data, bool succeeded, const char* folder, const char* status,
                                  const TListedFolderEntry* entries, int32_t count) {
  auto* self = static_cast<TFerloTransfer*>(data);
  // The handler may start the next listing.
  TFolderListedEvent handler = std::move(self->onFolderListed_);
  // Emptied before the call, not after, or a handler that starts another listing would lose the
  // one it just stored. A moved-from std::function has no specified content, hence the explicit
  // null.
  self->onFolderListed_ = nullptr;
  if (handler) handler(succeeded, folder ? folder : "", status ? status : "", entries, count);
}

bool TFerloTransfer::ListFolder(const std::string& url, TFolderListedEvent handler) {
  // Fetched before the handler is stored, so an EAbort here leaves onFolderListed_ unchanged.
  IFerloTransferOptions* intf = OptionsIntf();
  // Stored before the request, so it is in place however early the answer arrives.
  onFolderListed_ = std::move(handler);
  if (intf->ListFolder(url.c_str(), &TFerloTransfer::FolderListed, this)) return true;
  onFolderListed_ = nullptr;
  return false;
}

IFerloTransferDialogs* TFerloTransferDialogs::DialogsIntf() {
  EnsureInterface();
  ComponentIntf()->SetTimeOut(TimeOut());
  return Typed<IFerloTransferDialogs>(IID_IFerloTransferDialogs);
}

bool TFerloTransferDialogs::IsBusy() { return ComponentIntf() && DialogsIntf()->IsBusy(); }

bool TFerloTransferDialogs::OpenFromServerURL(const std::string& url, bool singleSelect, bool hideDestination,
                                              const std::string& destinationFolder) {
  // An empty URL goes over as null, while an empty destination folder goes over as an empty
  // string.
  return DialogsIntf()->OpenFromServerURL(url.empty() ? nullptr : url.c_str(), singleSelect, hideDestination,
                                          destinationFolder.c_str());
}

bool TFerloTransferDialogs::OpenFromServerSite(const std::string& sitePath, bool singleSelect, bool hideDestination,
                                               const std::string& destinationFolder) {
  return DialogsIntf()->OpenFromServerSite(sitePath.c_str(), singleSelect, hideDestination,
                                           destinationFolder.c_str());
}

bool TFerloTransferDialogs::SaveToServerURL(const std::string& url, bool fixedName, TStringList* files) {
  return DialogsIntf()->SaveToServerURL(url.empty() ? nullptr : url.c_str(), fixedName, files);
}

bool TFerloTransferDialogs::SaveToServerSite(const std::string& sitePath, bool fixedName, TStringList* files) {
  return DialogsIntf()->SaveToServerSite(sitePath.c_str(), fixedName, files);
}

void TFerloLinkChecker::SetMaxActiveCount(int32_t value) {
  if (value == maxActiveCount_) return;
  maxActiveCount_ = value;
  // LinkCheckerIntf does not push this value, so a change has to be forwarded here.
  if (ComponentIntf()) LinkCheckerIntf()->SetMaxActiveCount(value);
}

IFerloLinkChecker* TFerloLinkChecker::LinkCheckerIntf() {
  EnsureInterface();
  return Typed<IFerloLinkChecker>(IID_IFerloLinkChecker);
}

}  // namespace ferlo
