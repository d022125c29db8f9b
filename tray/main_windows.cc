// plenda-tray.exe: the notification-area icon that keeps `plenda-sync serve`
// running and offers the menu, over Win32. TrayController decides; this file
// only draws and routes the messages.

#include <windows.h>
#include <commdlg.h>
#include <shellapi.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "platform/windows/wide.h"
#include "tray/controller.h"
#include "tray/platform.h"

namespace plenda {
namespace {

// The notification icon's messages to the window.
constexpr UINT kIconMessage = WM_APP + 1;
// The one timer: SetTimer with the same identifier replaces the pending one, so each call to
// handle_events resets the countdown.
constexpr UINT_PTR kTimer = 1;
// Menu command identifiers: this base plus the item's number.
constexpr UINT kFirstCommand = 1000;

// An item whose value is 3 becomes command 1003, and select subtracts kFirstCommand to get the
// item back.
UINT command_of(MenuItem item) { return kFirstCommand + static_cast<UINT>(item); }

class Win32Desktop final : public DesktopPort {
 public:
  void show_message(const std::string& text) override {
    MessageBoxW(nullptr, windows::to_wide(text).c_str(), L"Plenda", MB_OK | MB_ICONINFORMATION);
  }
  std::optional<std::string> choose_profile_file() override {
    // The buffer is zero-filled so the dialog starts with an empty name, and nMaxFile tells the
    // dialog it has room for 32768 characters.
    std::wstring file(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    // The filter is pairs of NUL-terminated strings ended by an empty one; the literal's own
    // terminator supplies the last NUL.
    dialog.lpstrFilter = L"Profil Plenda\0*.plendaprofile\0";
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrTitle = L"Importer un profil Plenda";
    dialog.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST;
    if (!GetOpenFileNameW(&dialog)) return std::nullopt;
    // The dialog writes a NUL-terminated path, so the string is cut at the first NUL.
    file.resize(wcslen(file.c_str()));
    return windows::from_wide_lossy(file);
  }
  void set_item_text(MenuItem item, const std::string& text) override {
    // The entry keeps its command identifier, so select still maps it to the same item after the
    // label changes.
    ModifyMenuW(menu, command_of(item), MF_BYCOMMAND | MF_STRING, command_of(item), windows::to_wide(text).c_str());
  }
  // GetMessageW then returns 0 with this status in wParam, and run's loop returns it.
  void quit(int status) override { PostQuitMessage(status); }

  // Set by run once every row has been appended.
  HMENU menu = nullptr;
};

// What the window procedure reaches.
struct Tray {
  TrayController* controller = nullptr;
  HMENU menu = nullptr;
  std::deque<MenuItem> selections;
};
Tray tray;

// The handler runs at least every three seconds, and more often while a
// program started for the user is watched.
void handle_events(HWND window) {
  tray.controller->on_event(tray.selections);
  // The interval is 200 ms while a started program is watched and 3000 ms otherwise.
  SetTimer(window, kTimer, tray.controller->watching() ? 200 : 3000, nullptr);
}

void select(HWND window, UINT command) {
  // Identifiers below 1000 or above kQuit's command are ignored rather than turned into items.
  if (command < kFirstCommand || command > command_of(MenuItem::kQuit)) return;
  tray.selections.push_back(static_cast<MenuItem>(command - kFirstCommand));
  handle_events(window);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_TIMER:
      handle_events(window);
      return 0;
    case WM_COMMAND:
      select(window, LOWORD(w));
      return 0;
    case kIconMessage:
      // The icon reports the mouse or keyboard event in the low word of l; both button releases
      // and the context-menu key open the same menu.
      if (LOWORD(l) == WM_RBUTTONUP || LOWORD(l) == WM_LBUTTONUP || LOWORD(l) == WM_CONTEXTMENU) {
        POINT at;
        GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if the window
        // is in the foreground.
        SetForegroundWindow(window);
        // TPM_RETURNCMD makes the call return the chosen identifier, or 0 when the menu is
        // dismissed, instead of posting WM_COMMAND; TPM_NONOTIFY suppresses the menu's
        // notifications.
        const UINT command = static_cast<UINT>(TrackPopupMenu(tray.menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                                              at.x, at.y, 0, window, nullptr));
        // Win32 pairs this empty message with SetForegroundWindow so that the popup shows and
        // closes properly the next time.
        PostMessageW(window, WM_NULL, 0, 0);
        if (command != 0) select(window, command);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, w, l);
  }
}

// The embedded PNG (resource 2, RCDATA) decoded to 32-bit pixels, top row
// first; the message names what failed.
Result<HICON> plenda_icon(HINSTANCE instance) {
  using Microsoft::WRL::ComPtr;
  const Error undecodable("décodage de l'icône Plenda");
  // Resource 2 of type 10, the RCDATA type; each later step runs only when the one before it
  // succeeded.
  HRSRC found = FindResourceW(instance, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(10));  // RT_RCDATA
  HGLOBAL loaded = found != nullptr ? LoadResource(instance, found) : nullptr;
  auto* png = static_cast<BYTE*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  if (png == nullptr) return fail(undecodable);
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICStream> stream;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> pixels;
  UINT width = 0, height = 0;
  // The || chain stops at the first failure; the ComPtr members release whatever was created when
  // the function returns. A frame of zero width or height is also refused.
  if (FAILED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              reinterpret_cast<void**>(factory.GetAddressOf()))) ||
      FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromMemory(png, SizeofResource(instance, found))) ||
      FAILED(factory->CreateDecoderFromStream(stream.Get(), nullptr, WICDecodeMetadataCacheOnDemand, &decoder)) ||
      FAILED(decoder->GetFrame(0, &frame)) || FAILED(factory->CreateFormatConverter(&pixels)) ||
      FAILED(pixels->Initialize(frame.Get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0,
                                WICBitmapPaletteTypeCustom)) ||
      FAILED(pixels->GetSize(&width, &height)) || width == 0 || height == 0) {
    return fail(undecodable);
  }
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = static_cast<LONG>(width);
  format.bmiHeader.biHeight = -static_cast<LONG>(height);  // top row first
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP colour = CreateDIBSection(nullptr, &format, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (colour == nullptr) return fail(Error("icône valide"));
  // Rows are width * 4 bytes, so 256 × 256 pixels give a stride of 1024 and a buffer of 262144
  // bytes, matching the 32-bit DIB section.
  if (FAILED(pixels->CopyPixels(nullptr, width * 4, width * height * 4, static_cast<BYTE*>(bits)))) {
    DeleteObject(colour);
    return fail(undecodable);
  }
  // The alpha channel makes the shape; the mask only has to exist.
  const std::vector<BYTE> no_mask((width + 15) / 16 * 2 * height, 0);
  // Monochrome rows are padded to 16 bits: a width of 20 gives (20 + 15) / 16 * 2 = 4 bytes per
  // row, and a width of 256 gives 32.
  HBITMAP mask = CreateBitmap(static_cast<int>(width), static_cast<int>(height), 1, 1, no_mask.data());
  ICONINFO parts{TRUE, 0, 0, mask, colour};
  HICON icon = mask != nullptr ? CreateIconIndirect(&parts) : nullptr;
  // CreateIconIndirect copies both bitmaps, so ours are deleted on success and on failure.
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  if (icon == nullptr) return fail(Error("icône valide"));
  return icon;
}

// The log line is optional: an empty log_text only writes "ERR: " and the error to stderr; the
// status is always 1.
int fail_start(const TrayPaths& paths, const std::string& log_text, const std::string& error) {
  if (!log_text.empty()) log_line(paths, log_text);
  std::fputs(("ERR: " + error + "\n").c_str(), stderr);
  return 1;
}

int run(HINSTANCE instance) {
  // COM for the image decoder, on this thread only.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const TrayPaths paths = tray_paths();
  log_line(paths, "--- run: start");
  if (!take_single_instance_lock()) {
    log_line(paths, "run: another instance already running — exit");
    return 0;
  }

  // The event loop: a message-only window on this thread.
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"PlendaTray";
  RegisterClassW(&window_class);
  // The HWND_MESSAGE parent makes a window that is never shown but still receives timers,
  // WM_COMMAND and the icon's messages.
  HWND window = CreateWindowExW(0, L"PlendaTray", L"Plenda", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
  if (window == nullptr) return fail_start(paths, "", "fenêtre de la zone de notification");
  log_line(paths, "run: event_loop built");

  Win32Desktop desktop;
  std::unique_ptr<ProcessPort> processes = make_process_port();
  TrayController controller(paths, desktop, *processes);
  tray.controller = &controller;

  HMENU menu = CreatePopupMenu();
  for (const MenuRow& row : controller.menu()) {
    const BOOL added = row.separator ? AppendMenuW(menu, MF_SEPARATOR, 0, nullptr)
                                     : AppendMenuW(menu, MF_STRING | (row.enabled ? 0 : MF_GRAYED),
                                                   command_of(row.item), windows::to_wide(row.text).c_str());
    // A failed append ends the start with status 1 before the icon is added.
    if (menu == nullptr || !added) return fail_start(paths, "", "menu de la zone de notification");
  }
  // One menu serves both the popup in the window procedure and relabelling through the desktop.
  desktop.menu = tray.menu = menu;
  log_line(paths, "run: menu built");

  NOTIFYICONDATAW icon{};
  icon.cbSize = sizeof icon;
  icon.hWnd = window;
  // hWnd and uID together identify the icon again for NIM_DELETE.
  icon.uID = 1;
  icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon.uCallbackMessage = kIconMessage;
  wcscpy_s(icon.szTip, L"Plenda");
  auto artwork = plenda_icon(instance);
  // The decoder's message goes both into the log and to stderr.
  if (!artwork) return fail_start(paths, "run: tray build FAILED: " + artwork.error().message(), artwork.error().message());
  icon.hIcon = *artwork;
  if (!Shell_NotifyIconW(NIM_ADD, &icon)) {
    return fail_start(paths, "run: tray build FAILED: Shell_NotifyIconW", "Shell_NotifyIconW");
  }
  log_line(paths, "run: tray built");

  controller.start();
  // The first tick comes three seconds after start; later intervals follow controller.watching().
  SetTimer(window, kTimer, 3000, nullptr);
  MSG message;
  int status = 0;
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // A return of 0 means WM_QUIT, whose wParam is the status passed to Win32Desktop::quit.
    if (got == 0) {
      status = static_cast<int>(message.wParam);
      break;
    }
    // A return of -1 means an error and ends the loop with status 0.
    if (got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  // Removed explicitly so the notification area does not keep a stale icon after exit.
  Shell_NotifyIconW(NIM_DELETE, &icon);
  return status;
}

}  // namespace
}  // namespace plenda

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) { return plenda::run(instance); }
