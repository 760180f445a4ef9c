// From the folder-ready message to a filled, sorted and painted details view
// of 10,000 entries, beside a plain QStandardItemModel of the same rows in a
// QTreeView (sorted by name, painted) as the peer; and the memory each model
// takes per entry (heap in use before and after, glibc's mallinfo2).
// Runs on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QApplication>
#include <QHeaderView>
#include <QStandardItemModel>
#include <QTreeView>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "ftp/folder.h"
#include "ftp/ftp_browser_interface.h"
#include "ftp/ftp_server.h"
#include "platform/message_window.h"
#include "rtl/stream.h"
#include "storage/global_options.h"
#include "storage/site_information.h"
#include "storage/site_store.h"
#include "ui/folder_model.h"
#include "ui/message_pump.h"
#include "ui/server_browser.h"
#include "util/dates.h"

namespace {

// Fills a server folder from a generated UNIX listing and times how long the browser takes to show
// it, then does the same work with a standard Qt model. Setup() makes the site, server and folder
// once, and both timed rows and the memory report read that same folder. The reads that go through
// the entries directly hold the server's tree lock. A QApplication must exist before Setup() is
// first called, and the teardown undoes the set-up in a fixed order.
constexpr int kEntries = 10000;

std::string MakeListing(int lines) {
  std::mt19937 rng(11);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string s;
  char buf[200];
  for (int i = 0; i < lines; ++i) {
    // About one line in ten is a folder. The flag drives the mode, the size and the name together,
    // giving for example "Folder-00042.d" with 4096 or "file-00042.txt" with a random size. A line
    // takes at most 76 characters, well inside buf.
    const bool folder = rng() % 10 == 0;
    std::snprintf(buf, sizeof buf, "%s    1 ftp      ftp      %12u %s %2u %02u:%02u %s-%05u.%s\r\n",
                  folder ? "drwxr-xr-x" : "-rw-r--r--", folder ? 4096u : static_cast<unsigned>(rng() % 100000000),
                  kMonths[rng() % 12], 1 + rng() % 28, rng() % 24, rng() % 60, folder ? "Folder" : "file",
                  static_cast<unsigned>(rng() % 100000), folder ? "d" : (rng() % 2 ? "txt" : "bin"));
    s += buf;
  }
  return s;
}

// The fields of mallinfo2 are size_t, so the count does not wrap at 2 GB as the int fields of
// mallinfo can.
size_t HeapInUse() { return mallinfo2().uordblks; }

struct TSetup {
  std::filesystem::path dir;
  ferlo::TSiteInformation* site = nullptr;
  ferlo::TFTPServer* server = nullptr;
  ferlo::TFolder* folder = nullptr;
  std::unique_ptr<ferlo::ui::TQtMessagePump> pump;

  TSetup() {
    namespace fs = std::filesystem;
    // The process id keeps two runs at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("ferlo-bench-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir / "classes");
    // Both paths are set before the first site look-up, so the store and the options are pointed
    // at the temporary folder from the start.
    ferlo::SetSiteClassesFolder((dir / "classes").string());
    ferlo::SetOptionsFileName((dir / "options.cfg").string());
    ferlo::platform::InitSynchronize();
    pump = std::make_unique<ferlo::ui::TQtMessagePump>();
    site = ferlo::FindSite((dir / "site.ftp").string());
    // This reference and the one on the folder are held for the life of the set-up and given back
    // in the destructor.
    site->AddRef();
    // The type must be set before the listing is loaded, since the generated lines are in UNIX
    // form.
    site->SetServerType(ferlo::stUNIX);
    server = ferlo::TSiteServer::Create<ferlo::TFTPServer>(site);
    ferlo::TMemoryStream m;
    const std::string listing = MakeListing(kEntries);
    m.WriteBuffer(listing.data(), static_cast<int64_t>(listing.size()));
    // Writing leaves the position after the last byte; going back to 0 lets the listing be read
    // from its start.
    m.SetPosition(0);
    server->UpdateFolderInformation("/many/", m);
    folder = server->FindFolder("/many/", true);
    folder->AddRef();
    // Set before any browser is made, because the timed row lays out and paints the details view.
    // Column fitting is turned off, and the peer row does not fit its columns either.
    ferlo::GlobalOptions().ListViewOptions().DefaultViewStyle = ferlo::vseDetails;
    ferlo::GlobalOptions().ListViewOptions().AutoSizeColumns = false;
  }
  ~TSetup() {
    // The folder goes before the server that supplied it, and the server before its site.
    folder->Release();
    ferlo::TInternetServer::Free(server);
    ferlo::FinalizeSiteServers();
    site->Release();
    // Reset by hand because a member is otherwise destroyed after this body, which would be later
    // than DoneSynchronize.
    pump.reset();
    ferlo::platform::DoneSynchronize();
    ferlo::SiteStoreShutdown();
    ferlo::GlobalOptionsShutdown();
    // With an error code the removal reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

TSetup& Setup() {
  static TSetup s;
  return s;
}

void FolderReadyToPaintedDetails(benchmark::State& state) {
  TSetup& s = Setup();
  QWidget panel;
  panel.resize(900, 600);
  ferlo::ui::TServerBrowser browser(&panel);
  browser.CreateView(nullptr, s.site->FileName(), &panel);
  panel.show();
  // Handles the events caused by show() before timing starts.
  QCoreApplication::processEvents();
  QTreeView* details = browser.ListView()->Details();
  for (auto _ : state) {
    browser.FolderReady(browser.Interface(), s.folder);
    // Qt normally delays layout and painting until the event loop runs. These two calls do both at
    // once, so the work falls inside the timed pass.
    details->doItemsLayout();
    details->viewport()->repaint();
  }
  // An unfilled view would paint quickly and give a time that means nothing, so a wrong count
  // marks the row as an error.
  if (browser.ItemCount() != s.folder->EntryCount()) state.SkipWithError("the view was not filled");
  state.SetItemsProcessed(state.iterations() * browser.ItemCount());
  state.counters["entries"] = browser.ItemCount();
}
BENCHMARK(FolderReadyToPaintedDetails)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The peer: the same rows as items of a QStandardItemModel, sorted by name.
void PeerStandardItemModel(benchmark::State& state) {
  TSetup& s = Setup();
  QWidget panel;
  panel.resize(900, 600);
  QTreeView view(&panel);
  view.resize(900, 580);
  view.setUniformRowHeights(true);
  panel.show();
  QCoreApplication::processEvents();
  for (auto _ : state) {
    // A new model per pass, so creating and destroying its 50,000 items (10,000 rows of 5) is part
    // of the time.
    QStandardItemModel model(0, 5);
    model.setHorizontalHeaderLabels({"Name", "Size", "Type", "Modified", "Attributes"});
    {
      // Held only while entries are read; sorting and painting work on the model's own items.
      std::lock_guard<std::recursive_mutex> g(s.server->TreeLock());
      model.setRowCount(s.folder->EntryCount());
      for (int i = 0; i < s.folder->EntryCount(); ++i) {
        const ferlo::TFolderEntry& e = s.folder->Entry(i);
        // The model takes ownership of each item, so nothing here deletes them.
        model.setItem(i, 0, new QStandardItem(QString::fromStdString(e.Name)));
        model.setItem(i, 1, new QStandardItem(QString::number(e.Size)));
        model.setItem(i, 2, new QStandardItem(QStringLiteral("File")));
        model.setItem(i, 3, new QStandardItem(QString::fromStdString(ferlo::FormatShortDateTime("", e.Date))));
        model.setItem(i, 4, new QStandardItem(QStringLiteral("rw-r--r--")));
      }
    }
    // Sorted before the view is attached, so the view lays out the final order once.
    model.sort(0);
    view.setModel(&model);
    view.doItemsLayout();
    view.viewport()->repaint();
    // Detached while the model still lives, as the model ends with this pass.
    view.setModel(nullptr);
  }
  state.SetItemsProcessed(state.iterations() * s.folder->EntryCount());
}
BENCHMARK(PeerStandardItemModel)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void ReportMemory() {
  TSetup& s = Setup();
  std::vector<ferlo::TFolderEntry> copy;
  {
    std::lock_guard<std::recursive_mutex> g(s.server->TreeLock());
    // Copied before the first heap reading, so the copy itself is not counted, and the lock is not
    // needed while the models are built.
    for (int i = 0; i < s.folder->EntryCount(); ++i) copy.push_back(s.folder->Entry(i));
  }
  malloc_trim(0);
  size_t before = HeapInUse();
  {
    ferlo::ui::TFolderEntriesModel model;
    model.SetEntries(copy);
    // Read while the model is alive. A growth of 1,200,000 bytes over 10,000 entries prints as
    // 120.0. The enclosing scope then frees the model before the peer's starting value is taken.
    const size_t after = HeapInUse();
    std::printf("TFolderEntriesModel: %.1f bytes per entry (%d entries)\n",
                static_cast<double>(after - before) / kEntries, model.Count());
  }
  malloc_trim(0);
  before = HeapInUse();
  {
    QStandardItemModel model(kEntries, 5);
    for (int i = 0; i < kEntries; ++i) {
      const ferlo::TFolderEntry& e = copy[static_cast<size_t>(i)];
      model.setItem(i, 0, new QStandardItem(QString::fromStdString(e.Name)));
      model.setItem(i, 1, new QStandardItem(QString::number(e.Size)));
      model.setItem(i, 2, new QStandardItem(QStringLiteral("File")));
      model.setItem(i, 3, new QStandardItem(QString::fromStdString(ferlo::FormatShortDateTime("", e.Date))));
      model.setItem(i, 4, new QStandardItem(QStringLiteral("rw-r--r--")));
    }
    const size_t after = HeapInUse();
    std::printf("QStandardItemModel (peer): %.1f bytes per entry\n", static_cast<double>(after - before) / kEntries);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Qt reads this variable when the application object is constructed, so it must be set first. A
  // value already given is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the timed rows and reuses their folder, or builds it if a filter left those rows
  // out.
  ReportMemory();
  benchmark::Shutdown();
  return 0;
}
