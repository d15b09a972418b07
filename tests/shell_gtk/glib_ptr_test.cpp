// The owning handles of the desktop backend: each takes a reference the way its name says and lets go of it
// exactly once, so that neither a leak nor a second release can come from them. No display needed.
#include <gtest/gtest.h>

#include "shell/gtk/glib_ptr.hpp"

namespace {

using shell::gtk::GObjectPtr;

guint refs(gpointer object) { return G_OBJECT(object)->ref_count; }

TEST(GlibPtr, ObjectHandlesTakeTheirReferenceAsNamedAndDropItOnce) {
  GObject* watched = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  g_object_ref(watched);  // the test's own, to look at the count after the handles are gone
  {
    auto adopted = GObjectPtr<GObject>::adopt(watched);  // the first reference becomes the handle's
    EXPECT_EQ(refs(watched), 2u);
    {
      auto also = GObjectPtr<GObject>::ref(watched);
      EXPECT_EQ(refs(watched), 3u);
      auto moved = std::move(also);
      EXPECT_FALSE(also);
      EXPECT_EQ(moved.get(), watched);
      EXPECT_EQ(refs(watched), 3u);
    }
    EXPECT_EQ(refs(watched), 2u);
    GObject* released = adopted.release();
    EXPECT_FALSE(adopted);
    EXPECT_EQ(refs(watched), 2u);
    adopted = GObjectPtr<GObject>::adopt(released);
  }
  EXPECT_EQ(refs(watched), 1u);
  g_object_unref(watched);

  // A floating object (a new widget) is sunk, not referenced twice; one that is not floating gets one more.
  GObject* floating = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  g_object_add_weak_pointer(floating, reinterpret_cast<gpointer*>(&floating));
  {
    auto sunk = GObjectPtr<GObject>::sink(floating);
    EXPECT_FALSE(g_object_is_floating(floating));
    EXPECT_EQ(refs(floating), 1u);
    auto again = GObjectPtr<GObject>::sink(sunk.get());
    EXPECT_EQ(refs(floating), 2u);
  }
  EXPECT_EQ(floating, nullptr) << "finalized with the last handle";
}

TEST(GlibPtr, VariantAndErrorHandles) {
  // A floating value is sunk into the handle; adopt keeps a full reference as it is.
  GVariant* value = g_variant_new_int32(7);
  ASSERT_TRUE(g_variant_is_floating(value));
  {
    auto held = shell::gtk::VariantPtr::sink(value);
    EXPECT_FALSE(g_variant_is_floating(held.get()));
    g_variant_ref(value);
    auto adopted = shell::gtk::VariantPtr::adopt(value);
    EXPECT_EQ(g_variant_get_int32(adopted.get()), 7);
  }
  // g_variant_get's "@" hands out a reference of its own: out() takes it.
  const auto pair = shell::gtk::VariantPtr::sink(g_variant_new_parsed("(@as ['a'], 1)"));
  shell::gtk::VariantPtr inner;
  g_variant_get(pair.get(), "(@asi)", inner.out(), nullptr);
  ASSERT_TRUE(inner);
  EXPECT_EQ(g_variant_n_children(inner.get()), 1u);

  shell::gtk::ErrorPtr err;
  EXPECT_STREQ(err.message("nothing"), "nothing");
  gchar* text = nullptr;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/vorna-glib-ptr", &text, nullptr, err.out()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(g_error_matches(err.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT)) << err.message();
  // out() again starts empty, as GLib wants it (a set error there is a critical and a leak).
  EXPECT_TRUE(g_file_get_contents("/proc/self/stat", &text, nullptr, err.out()));
  const shell::gtk::GCharPtr stat(text);
  EXPECT_FALSE(err);
}

void count_call(GSimpleAction*, GVariant*, gpointer calls) { ++*static_cast<int*>(calls); }

TEST(GlibPtr, SignalBagDisconnectsEveryHandlerAndKeepsItsInstancesUntilThen) {
  int calls = 0;
  GSimpleAction* action = g_simple_action_new("act", nullptr);
  g_object_add_weak_pointer(G_OBJECT(action), reinterpret_cast<gpointer*>(&action));
  {
    shell::gtk::SignalBag bag;
    bag.connect(action, "activate", G_CALLBACK(count_call), &calls);
    bag.connect(action, "activate", G_CALLBACK(count_call), &calls);
    g_action_activate(G_ACTION(action), nullptr);
    EXPECT_EQ(calls, 2);
    bag.disconnect_all();
    g_action_activate(G_ACTION(action), nullptr);
    EXPECT_EQ(calls, 2) << "no handler runs after disconnect_all";

    bag.connect(action, "activate", G_CALLBACK(count_call), &calls);
    g_object_unref(action);  // the test's reference: the bag's keeps the action
    ASSERT_NE(action, nullptr);
    g_action_activate(G_ACTION(action), nullptr);
    EXPECT_EQ(calls, 3);
  }
  EXPECT_EQ(action, nullptr) << "the bag's end disconnects and lets go of the instance";
}

TEST(GlibPtr, SourceIdRemovesAnArmedSourceOnlyOnce) {
  static int fired = 0;
  fired = 0;
  auto fire = [](gpointer) -> gboolean {
    ++fired;
    return G_SOURCE_REMOVE;
  };
  {
    shell::gtk::SourceId source;
    source = g_idle_add(fire, nullptr);
    EXPECT_TRUE(source);
    source.reset();  // removed: it never runs
    EXPECT_FALSE(source);
    source = g_idle_add(fire, nullptr);
    source = g_idle_add(fire, nullptr);  // the first is removed as the second takes its place
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(fired, 0) << "a handle that goes removes its source";

  shell::gtk::SourceId ended;
  static shell::gtk::SourceId* self = nullptr;
  self = &ended;
  ended = g_idle_add(
      [](gpointer) -> gboolean {
        ++fired;
        self->ended();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(ended) << "a source that ended by itself is not removed again";
}

}  // namespace
