#pragma once
// Owning handles for what GLib, GIO, GTK and WebKit hand out, so that no release is written by hand. Each says
// how it took what it holds: `adopt` for a result the docs mark (transfer full), `ref` for one marked (transfer
// none) that must outlive its giver, `sink` for a new floating object (a widget, a GVariant built here). A
// floating GVariant handed on to a call that consumes it (g_dbus_method_invocation_return_value, a builder, a
// "@" or "v" of g_variant_new) is passed raw, never through a handle. Main thread only, like what they hold.
#include <gio/gio.h>

#include <memory>
#include <utility>
#include <vector>

namespace shell::gtk {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Free(p);
  }
};

using GCharPtr = std::unique_ptr<gchar, FreeWith<g_free>>;
using BytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using VariantIterPtr = std::unique_ptr<GVariantIter, FreeWith<g_variant_iter_free>>;

// What the three handles below share: one pointer, released once with `Release`, moved but never copied.
template <class T, auto Release>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(OwnedHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }

  T* get() const noexcept { return p_; }
  // Ours no more: for a call that takes it (transfer full).
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept {
    if (T* p = std::exchange(p_, nullptr)) Release(p);
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 protected:
  explicit OwnedHandle(T* p) noexcept : p_(p) {}
  // Where a call writes what it hands out; GLib wants it empty.
  T** out() noexcept {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

// One reference to a GObject.
template <class T>
class GObjectPtr : public OwnedHandle<T, g_object_unref> {
 public:
  GObjectPtr() = default;
  static GObjectPtr adopt(T* p) noexcept { return GObjectPtr(p); }
  static GObjectPtr ref(T* p) noexcept {
    if (p) g_object_ref(p);
    return GObjectPtr(p);
  }
  // A floating object becomes ours; one that is not floating gets a reference of ours.
  static GObjectPtr sink(T* p) noexcept {
    if (p) g_object_ref_sink(p);
    return GObjectPtr(p);
  }

 private:
  using OwnedHandle<T, g_object_unref>::OwnedHandle;
};

// One reference to a GVariant, never floating while held.
class VariantPtr : public OwnedHandle<GVariant, g_variant_unref> {
 public:
  VariantPtr() = default;
  static VariantPtr adopt(GVariant* v) noexcept { return VariantPtr(v); }
  // A floating value (g_variant_new_*, a builder's end) becomes ours; another gets a reference of ours.
  static VariantPtr sink(GVariant* v) noexcept { return VariantPtr(v ? g_variant_ref_sink(v) : nullptr); }
  // For g_variant_get's "@" and "v", which hand out a reference of their own (transfer full).
  using OwnedHandle::out;

 private:
  using OwnedHandle::OwnedHandle;
};

// The GError a call may set; release() is for g_task_return_error, which takes the error.
class ErrorPtr : public OwnedHandle<GError, g_error_free> {
 public:
  // Where a call writes its error.
  using OwnedHandle::out;
  // The error's text, or `otherwise` when no error was set.
  const char* message(const char* otherwise = "unknown error") const noexcept {
    return get() && get()->message ? get()->message : otherwise;
  }
};

// Signal handlers whose data is an object of ours: disconnect_all (or the bag's end) undoes every one, so no
// handler runs once that object is going. The bag keeps each instance alive until then, so that the disconnect
// always has an object to act on.
class SignalBag {
 public:
  SignalBag() = default;
  SignalBag(const SignalBag&) = delete;
  SignalBag& operator=(const SignalBag&) = delete;
  ~SignalBag() { disconnect_all(); }

  void connect(gpointer instance, const char* signal, GCallback callback, gpointer data) {
    const gulong id = g_signal_connect(instance, signal, callback, data);
    if (id) handlers_.push_back({GObjectPtr<GObject>::ref(G_OBJECT(instance)), id});
  }
  void disconnect_all() noexcept {
    auto handlers = std::move(handlers_);
    handlers_.clear();
    for (auto& h : handlers) g_signal_handler_disconnect(h.instance.get(), h.id);
  }
  bool empty() const noexcept { return handlers_.empty(); }

 private:
  struct Handler {
    GObjectPtr<GObject> instance;
    gulong id;
  };
  std::vector<Handler> handlers_;
};

// A main-loop source of ours (a timeout, an idle call): removed when reset or let go, unless it has ended by
// itself; its callback must then say so with `ended()`.
class SourceId {
 public:
  SourceId() = default;
  SourceId(const SourceId&) = delete;
  SourceId& operator=(const SourceId&) = delete;
  ~SourceId() { reset(); }

  SourceId& operator=(guint id) noexcept {
    reset();
    id_ = id;
    return *this;
  }
  void reset() noexcept {
    if (guint id = std::exchange(id_, 0)) g_source_remove(id);
  }
  // The source returned G_SOURCE_REMOVE: GLib removes it, there is nothing left for us to remove.
  void ended() noexcept { id_ = 0; }
  explicit operator bool() const noexcept { return id_ != 0; }

 private:
  guint id_ = 0;
};

}  // namespace shell::gtk
