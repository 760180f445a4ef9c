/*
 * Runs the open-from-server and save-to-server dialogs on behalf of a host component that may have
 * no Qt application of its own. Each entry point sets up the site, then the show method makes sure
 * a QApplication exists, takes a hold on the shared button images, hooks the server's folder event
 * and runs the dialog. While the dialog runs, a site change comes back through DoUpdateSiteInfo,
 * which moves the binding and the hook to the new server, and folder changes are reported to the
 * host as URLs. An accepted dialog sets DialogQueued, which stays set until the queue completes or
 * the dependencies are cleared.
 */
#include "ui/transfer_dialogs.h"

#include <QApplication>
#include <QIcon>
#include <QStyle>
#include <QWidget>
#include <cstdlib>
#include <memory>

#include "boundary/host/ferlo_components.h"
#include "ftp/folder.h"
#include "ftp/ftp_browser_interface.h"
#include "ftp/ftp_server.h"
#include "platform/system.h"
#include "queue/queue_manager.h"
#include "rtl/debug_log.h"
#include "rtl/string_list.h"
#include "storage/site_information.h"
#include "ui/browse_dialogs.h"
#include "ui/file_dialogs.h"
#include "ui/message_pump.h"
#include "ui/properties_dialog.h"
#include "ui/qt_hooks.h"
#include "util/url.h"

namespace ferlo::ui {

namespace {

// The shared images of the file dialogs' buttons; Tag counts its holders.
struct TImagesForm {
  int Tag = 0;
  QIcon Connect, SavePassword;
};
TImagesForm* g_imagesForm = nullptr;

// The QApplication made for a host that has none.
QApplication* g_ownApplication = nullptr;
// QApplication keeps references to argc and argv for its whole life, so these have static storage
// instead of being locals of EnsureQtApplication.
int g_argc = 1;
char g_arg0[] = "ferlo32e";
char* g_argv[] = {g_arg0, nullptr};

// Building a std::string from a null pointer is undefined, so a null argument from the host
// becomes an empty text here.
std::string Text(const char* s) { return s ? std::string(s) : std::string(); }

// What a dialog needs while it runs: Qt serving the library's messages, and
// the Qt forms of the message boxes.
struct TDialogRun {
  // Members are destroyed in reverse order, so the pump outlives the hooks.
  TQtMessagePump Pump;
  TQtHooks Hooks;
};

}  // namespace

int ImagesFormHolders() { return g_imagesForm ? g_imagesForm->Tag : 0; }

// Returns true at once when a widget application exists, so the thread and display checks apply
// only when one has to be created. On failure the reason is filled in for the caller to log and
// report.
bool EnsureQtApplication(std::string& reason) {
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) return true;
  if (QCoreApplication::instance()) {
    reason = "The host's Qt application has no widgets";
    return false;
  }
  if (!platform::IsMainThread()) {
    reason = "Dialogs can be shown only from the main thread";
    return false;
  }
  // Qt ends the process when its platform cannot start: the display is
  // looked for first.
  const char* platformName = std::getenv("QT_QPA_PLATFORM");
  const std::string name = platformName ? platformName : "";
  // rfind with position 0 is a prefix test, so "wayland-egl" counts as wayland. An unset or empty
  // platform name is treated as needing X, with Wayland accepted as a substitute below.
  const bool needsX = name.empty() || name.rfind("xcb", 0) == 0;
  const bool needsWayland = name.rfind("wayland", 0) == 0;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool haveX = display && *display;
  const bool haveWayland = wayland && *wayland;
  // With no platform name, no DISPLAY and WAYLAND_DISPLAY=wayland-0, the start goes ahead; with
  // "xcb" in the same environment it is refused. A name such as "offscreen" needs neither display
  // and passes.
  if ((needsX && !haveX && !(name.empty() && haveWayland)) || (needsWayland && !haveWayland)) {
    reason = "No display to show the dialog on (DISPLAY is not set)";
    return false;
  }
  g_ownApplication = new QApplication(g_argc, g_argv);
  return true;
}

// The icons go before the application, because Qt's GUI resources must not outlive it. When the
// host supplied the application, g_ownApplication is null and the second delete does nothing.
void ShutdownDialogs() {
  delete g_imagesForm;
  g_imagesForm = nullptr;
  delete g_ownApplication;
  g_ownApplication = nullptr;
}

TIntfFerloTransferDialogs::~TIntfFerloTransferDialogs() {
  // The base's destruction hook has run ClearDependancies already.
  UnhookFolderReady();
  ReleaseImagesForm();
}

void* TIntfFerloTransferDialogs::GetInterface(const TGUID& iid) {
  if (iid == IID_IFerloTransferDialogs || iid == IID_IFerloBaseTransfer)
    return static_cast<IFerloTransferDialogs*>(this);
  return TIntfFerloBaseTransfer::GetInterface(iid);
}

bool TIntfFerloTransferDialogs::Cancel() {
  // Read before clearing, so the result tells whether there was work to cancel.
  const bool busy = IsBusy();
  if (busy) ClearDependancies();
  return busy;
}

bool TIntfFerloTransferDialogs::OpenFromServerURL(const char* url, bool singleSelect, bool hideDestination,
                                                  const char* destinationFolder) {
  // A null URL skips the setup and opens the dialog on the site already held; the site-path
  // variants instead refuse a null or empty path.
  if (url && !SetupSiteInfo("", url, apFTP)) return false;
  return ShowOpen(singleSelect, hideDestination, "", Text(destinationFolder));
}

bool TIntfFerloTransferDialogs::OpenFromServerSite(const char* sitePath, bool singleSelect, bool hideDestination,
                                                   const char* destinationFolder) {
  if (!sitePath || !*sitePath || !SetupSiteInfo(sitePath, "", apFTP)) return false;
  return ShowOpen(singleSelect, hideDestination, "", Text(destinationFolder));
}

bool TIntfFerloTransferDialogs::SaveToServerURL(const char* url, bool fixedName, TStringList* files) {
  if (url && !SetupSiteInfo("", url, apFTP)) return false;
  return ShowSave(fixedName, files);
}

bool TIntfFerloTransferDialogs::SaveToServerSite(const char* sitePath, bool fixedName, TStringList* files) {
  if (!sitePath || !*sitePath || !SetupSiteInfo(sitePath, "", apFTP)) return false;
  return ShowSave(fixedName, files);
}

std::string TIntfFerloTransferDialogs::InitialServerFolder() {
  if (TSiteInformation* site = SiteInfo()) {
    const TCaseSensitiveStringList& folders = site->InitialServerFolders();
    if (folders.Count() > 0) return folders[0];
  }
  return {};
}

bool TIntfFerloTransferDialogs::ShowOpen(bool singleSelect, bool hideDestination, std::string initialFolder,
                                         const std::string& destination) {
  // A folder given by the caller wins; otherwise the site's first initial folder is used, which
  // may itself be empty.
  if (initialFolder.empty()) initialFolder = InitialServerFolder();
  std::string reason;
  if (!EnsureQtApplication(reason)) {
    DebugLog("%s.ShowOpen: %s", {ClassName(), reason}, 2);
    if (const TTransferLogInfoEvent& handler = Host()->OnLogInformation()) handler(Host(), reason, liError);
    return false;
  }
  HoldImagesForm();
  HookFolderReady();
  std::string folder = initialFolder, dest = destination;
  bool result = false;
  try {
    // Lives only inside the try block, so the pump and hooks are gone before DialogQueued is set,
    // also when the dialog throws.
    TDialogRun run;
    result = OpenFromServer(
        folder, dest, nullptr,
        [](void* data, TdlgBrowseForServerResource* dialog, TSiteClassInformation* oldSite,
           TSiteClassInformation* newSite) {
          // The callback captures nothing; the object travels as the data pointer, passed as this
          // after the callback.
          static_cast<TIntfFerloTransferDialogs*>(data)->DoUpdateSiteInfo(dialog, oldSite, newSite);
        },
        this, hideDestination, singleSelect, nullptr, SiteInfo(), FindOwnerForm(), "");
  } catch (...) {
    DebugLogCurrentException("TIntfFerloTransferDialogs.ShowOpen", 2);
    result = false;
  }
  DialogQueued = result;
  return result;
}

bool TIntfFerloTransferDialogs::ShowSave(bool fixedName, TStringList* files) {
  // An empty list is refused before any application, image hold or hook is made.
  if (!files || files->Count() == 0) return false;
  const std::string initialFolder = InitialServerFolder();
  std::string reason;
  if (!EnsureQtApplication(reason)) {
    DebugLog("%s.ShowSave: %s", {ClassName(), reason}, 2);
    if (const TTransferLogInfoEvent& handler = Host()->OnLogInformation()) handler(Host(), reason, liError);
    return false;
  }
  HoldImagesForm();
  HookFolderReady();
  // The host's list is never changed.
  TStringList copy;
  copy.Assign(*files);
  std::string folder = initialFolder;
  bool result = false;
  try {
    TDialogRun run;
    result = SaveFilesToServer(
        folder,
        [](void* data, TdlgBrowseForServerResource* dialog, TSiteClassInformation* oldSite,
           TSiteClassInformation* newSite) {
          static_cast<TIntfFerloTransferDialogs*>(data)->DoUpdateSiteInfo(dialog, oldSite, newSite);
        },
        this, fixedName, &copy, SiteInfo(), FindOwnerForm());
  } catch (...) {
    DebugLogCurrentException("TIntfFerloTransferDialogs.ShowSave", 2);
    result = false;
  }
  DialogQueued = result;
  return result;
}

void TIntfFerloTransferDialogs::DoUpdateSiteInfo(TdlgBrowseForServerResource*, TSiteClassInformation* oldSite,
                                                 TSiteClassInformation* newSite) {
  DebugLog("%s.DoUpdateSiteInfo(Old = %.8x, New = %.8x)",
           {ClassName(), static_cast<const void*>(oldSite), static_cast<const void*>(newSite)}, 5);
  auto* site = dynamic_cast<TSiteInformation*>(newSite);
  // Drops the held site when the new one differs, including when the new one is null or not a
  // TSiteInformation.
  if (SiteInfo() && site != SiteInfo()) AdoptSiteInfo(nullptr);
  if (site) {
    site->AddRef();
    AdoptSiteInfo(site);
    InitializeSiteInfoProperties();
    if (auto* server = dynamic_cast<TSiteServer*>(site->Server)) {
      // Must come before SetServer: UnhookFolderReady reaches only the bound server, so after the
      // switch the old one would keep a callback into this object.
      if (server != BoundServer()) UnhookFolderReady();
      SetServer(server);
      HookFolderReady();
    }
  }
  DebugLog("%s.DoUpdateSiteInfo(Done)", {ClassName()}, 5);
}

void TIntfFerloTransferDialogs::HookFolderReady() {
  auto* server = dynamic_cast<TFTPServer*>(BoundServer());
  // Repeated calls for the same server do nothing, so both the show methods and DoUpdateSiteInfo
  // can call this freely.
  if (!server || hookedServer_ == server) return;
  UnhookFolderReady();
  // The handler captures this and replaces any earlier one, so it has to be removed before this
  // object goes away.
  server->OnFolderReady = [this](TFTPBrowserInterface* intf, TFolder* folder) { FolderChanged(intf, folder); };
  hookedServer_ = server;
}

void TIntfFerloTransferDialogs::UnhookFolderReady() {
  // Only a server still bound can be reached; one that went took its hook.
  if (!hookedServer_) return;
  // Only the pointer values are compared; hookedServer_ itself is never dereferenced, as it may
  // already be gone.
  if (hookedServer_ == BoundServer())
    if (auto* server = dynamic_cast<TFTPServer*>(BoundServer())) server->OnFolderReady = nullptr;
  hookedServer_ = nullptr;
}

void TIntfFerloTransferDialogs::FolderChanged(void* browserInterface, TFolder* folder) {
  TIntfFerloBaseTransfer::FolderChanged(browserInterface, folder);
  auto* host = static_cast<TFerloTransferDialogs*>(Host());
  TSiteInformation* site = SiteInfo();
  if (!host || !host->OnURLChanged() || !site) return;
  std::string url = BuildURL(site->HostName(), site->Port, site->UserName(), site->Password(), "ftp", 21);
  if (folder) url += folder->Path();
  // The text belongs to the local string, so the pointer is good only during the call.
  host->OnURLChanged()(host, url.c_str());
}

void TIntfFerloTransferDialogs::WMQueueCompleted(platform::TMessage& msg) {
  DialogQueued = false;
  TIntfFerloBaseTransfer::WMQueueCompleted(msg);
  const auto flags = static_cast<TQueueCompletionFlags>(msg.LParam);
  auto* server = dynamic_cast<TFTPServer*>(BoundServer());
  // An aborted run refreshes nothing.
  if (!server || flags == qcAborted) return;
  // Views of the server show what the transfers changed.
  for (TFTPBrowserInterface* intf : server->BrowserInterfaces()) {
    TFolder* f = intf->Folder();
    // A view is listed again when it has no folder, or its folder is uncached or marked dirty; a
    // cached, unchanged folder costs no new listing.
    if (!f || !f->IsCached() || f->Dirty.load()) intf->Refresh();
  }
}

// The hook is removed first, while the server is still bound and before messages are pumped, so
// that no folder event reaches this object during the teardown. Busy connections are then aborted
// and given two short waits with a message pass between them before the base class clears its
// part.
void TIntfFerloTransferDialogs::ClearDependancies() {
  UnhookFolderReady();
  if (TInternetServer* server = BoundServer()) {
    server->AbortAllBusyConnections();
    platform::Sleep(10);
    ProcessAppMessages();
    platform::Sleep(10);
  }
  TIntfFerloBaseTransfer::ClearDependancies();
  ProcessAppMessages();
  DialogQueued = false;
}

// Dialogs are skipped in the fallback search, though an active dialog can still be the owner.
// Returns null when nothing suitable is shown.
QWidget* TIntfFerloTransferDialogs::FindOwnerForm() {
  // A host component's owner is never a Qt window here: the host's active
  // window, else its first shown main window.
  QWidget* form = QApplication::activeWindow();
  if (!form) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && !qobject_cast<QDialog*>(w)) {
        form = w;
        break;
      }
  }
  return form;
}

void TIntfFerloTransferDialogs::HoldImagesForm() {
  // Each object counts once however many dialogs it shows: two objects showing three dialogs
  // between them leave Tag at 2.
  if (HoldsImagesForm) return;
  if (!g_imagesForm) {
    g_imagesForm = new TImagesForm;
    g_imagesForm->Connect = QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon);
    g_imagesForm->SavePassword = QApplication::style()->standardIcon(QStyle::SP_DialogSaveButton);
  }
  ++g_imagesForm->Tag;
  HoldsImagesForm = true;
}

void TIntfFerloTransferDialogs::ReleaseImagesForm() {
  // The null check covers a call after ShutdownDialogs has deleted the images. Otherwise the last
  // holder, taking Tag from 1 to 0, frees them, and the next hold creates them anew.
  if (!HoldsImagesForm || !g_imagesForm) return;
  HoldsImagesForm = false;
  if (--g_imagesForm->Tag == 0) {
    delete g_imagesForm;
    g_imagesForm = nullptr;
  }
}

void RegisterFerloTransferDialogsClass() {
  // The server views in the dialogs open the properties and folder dialogs.
  InstallPropertiesDialog();
  InstallBrowseServerFolderHook();
  // Registers the factory that builds the implementation object for a component of this kind.
  RegisterFerloInterfaceClass(fikTransferDialogs, [](TComponent* c) -> TInterfacedFerloObject* {
    return TInterfacedFerloObject::Construct<TIntfFerloTransferDialogs>(c);
  });
}

}  // namespace ferlo::ui
