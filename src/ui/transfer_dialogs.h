// The interface object behind the host's dialogs component: it runs the
// Open and Save dialogs on a site named by URL or profile, follows the site
// the dialog shows, and reports the chosen transfers through the transfer
// events. Everything here runs in the host's main thread.
#pragma once
#include <string>

#include "boundary/ferlo_interfaces.h"
#include "boundary/ferlo_transfer.h"

class QWidget;

namespace ferlo {
class TSiteClassInformation;
}

namespace ferlo::ui {

class TdlgBrowseForServerResource;

class TIntfFerloTransferDialogs : public TIntfFerloBaseTransfer, public IFerloTransferDialogs {
  FERLO_CLASS(TIntfFerloTransferDialogs, TIntfFerloBaseTransfer)
 public:
  explicit TIntfFerloTransferDialogs(TComponent* aComponent) : TIntfFerloBaseTransfer(aComponent) {}
  ~TIntfFerloTransferDialogs() override;

  HRESULT QueryInterface(const TGUID& iid, void** obj) override {
    return TIntfFerloBaseTransfer::QueryInterface(iid, obj);
  }
  uint32_t AddRef() override { return TIntfFerloBaseTransfer::AddRef(); }
  uint32_t Release() override { return TIntfFerloBaseTransfer::Release(); }
  bool IsBusy() override { return DialogQueued; }
  int32_t GetTimeOut() override { return TIntfFerloBaseTransfer::GetTimeOut(); }
  void SetTimeOut(int32_t value) override { TIntfFerloBaseTransfer::SetTimeOut(value); }
  bool Cancel() override;
  void SetQueueResolving(TQueueResolving value) override { TIntfFerloBaseTransfer::SetQueueResolving(value); }

  bool OpenFromServerURL(const char* url, bool singleSelect, bool hideDestination,
                         const char* destinationFolder) override;
  bool OpenFromServerSite(const char* sitePath, bool singleSelect, bool hideDestination,
                          const char* destinationFolder) override;
  bool SaveToServerURL(const char* url, bool fixedName, TStringList* files) override;
  bool SaveToServerSite(const char* sitePath, bool fixedName, TStringList* files) override;

  void WMQueueCompleted(platform::TMessage& msg) override;
  void ClearDependancies() override;
  void FolderChanged(void* browserInterface, TFolder* folder) override;

  // The site-changed callback the dialogs call.
  void DoUpdateSiteInfo(TdlgBrowseForServerResource* dialog, TSiteClassInformation* oldSite,
                        TSiteClassInformation* newSite);
  QWidget* FindOwnerForm();
  void HoldImagesForm();
  void ReleaseImagesForm();

  bool HoldsImagesForm = false;
  bool DialogQueued = false;

 protected:
  void* GetInterface(const TGUID& iid) override;

 private:
  bool ShowOpen(bool singleSelect, bool hideDestination, std::string initialFolder, const std::string& destination);
  bool ShowSave(bool fixedName, TStringList* files);
  std::string InitialServerFolder();
  // The bound FTP server's folder-ready hook points at this object.
  void HookFolderReady();
  void UnhookFolderReady();
  void* hookedServer_ = nullptr;
};

// The count of objects holding the shared images form; 0 when it is gone.
int ImagesFormHolders();

// A QApplication for a host that has none, made on the main thread; false
// with the reason when there is no display to show a dialog on.
bool EnsureQtApplication(std::string& reason);
// Lets GetFerloInterface answer for the dialogs component.
void RegisterFerloTransferDialogsClass();
// The library's shut-down: the QApplication made here goes.
void ShutdownDialogs();

}  // namespace ferlo::ui
