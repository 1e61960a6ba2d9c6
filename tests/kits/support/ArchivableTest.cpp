/*
 * Checks how archived objects are named, looked up and rebuilt. Archiving records the class name
 * in a message, and instantiate_object uses that name to find a function that makes the object
 * again. Such functions come from the registration macro, from explicit register calls, from an
 * exported symbol or from an image loaded at run time. The registry is shared by the whole
 * process, so tests that add names also withdraw them or unload the image. Rebuilt objects belong
 * to the caller.
 */
#include <Archivable.h>
#include <Message.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Classes of the program itself, registered by the macro.
class TestBase : public BArchivable {
 public:
  TestBase() = default;
  explicit TestBase(BMessage* archive) : BArchivable(archive) {
    // A null archive or a missing field leaves the value at 0.
    if (archive != nullptr) archive->FindInt32("value", &fValue);
  }
  status_t Archive(BMessage* into, bool deep) const override {
    // The base class goes first and adds the class name; its error is passed on without adding the
    // field.
    status_t status = BArchivable::Archive(into, deep);
    return status == B_OK ? into->AddInt32("value", fValue) : status;
  }
  static BArchivable* Instantiate(BMessage* archive) { return new TestBase(archive); }
  // Tells through a base pointer which class was really built.
  virtual const char* Kind() const { return "base"; }

  int32 fValue = 0;
};

// Adds no archiving of its own: the field travels through the code of TestBase, so only the
// recorded class name decides which type comes back.
class TestDerived : public TestBase {
 public:
  TestDerived() = default;
  explicit TestDerived(BMessage* archive) : TestBase(archive) {}
  static BArchivable* Instantiate(BMessage* archive) { return new TestDerived(archive); }
  const char* Kind() const override { return "derived"; }
};

B_EXPORT_INSTANTIATION(TestBase)
B_EXPORT_INSTANTIATION(TestDerived)

namespace outer {
class Nested : public BArchivable {
 public:
  Nested() = default;
  explicit Nested(BMessage* archive) : BArchivable(archive) {}
  static BArchivable* Instantiate(BMessage* archive) { return new Nested(archive); }
};
// Used inside the namespace with the bare name, yet the class must also be found as
// "outer::Nested".
B_EXPORT_INSTANTIATION(Nested)
}  // namespace outer

// Exported by hand, not registered: only the symbol look-up can find it.
class SymbolOnly : public BArchivable {
 public:
  explicit SymbolOnly(BMessage* archive) : BArchivable(archive) {}
};
// The look-up builds this symbol from the class name: 10 is the length of "SymbolOnly" and 8 that
// of "BMessage". C linkage keeps the name exactly as written, and default visibility keeps it
// exported even if the build hides symbols.
extern "C" __attribute__((visibility("default"))) BArchivable* Instantiate__10SymbolOnlyP8BMessage(
    BMessage* archive) {
  return new SymbolOnly(archive);
}

namespace {

// Adds the names in the order given, which matters because the last one decides what is
// instantiated.
BMessage ArchiveNaming(std::initializer_list<const char*> classes) {
  BMessage archive;
  for (const char* name : classes) archive.AddString("class", name);
  return archive;
}

std::vector<std::string> ClassValues(const BMessage& archive) {
  std::vector<std::string> values;
  const char* value;
  // Indexes run from 0 until the first one not found; the strings are copied, so the result does
  // not depend on the message.
  for (int32 i = 0; archive.FindString("class", i, &value) == B_OK; i++) values.push_back(value);
  return values;
}

TEST(ArchivableTest, ArchiveAddsTheDynamicClassName) {
  TestDerived derived;
  derived.fValue = 42;
  BMessage archive;
  ASSERT_EQ(derived.Archive(&archive, true), B_OK);
  // Exactly one value, naming the most derived class although the call runs through
  // TestBase::Archive.
  EXPECT_EQ(ClassValues(archive), std::vector<std::string>{"TestDerived"});
  int32 value;
  EXPECT_EQ(archive.FindInt32("value", &value), B_OK);
  EXPECT_EQ(value, 42);

  outer::Nested nested;
  BMessage nestedArchive;
  ASSERT_EQ(nested.Archive(&nestedArchive, true), B_OK);
  EXPECT_EQ(ClassValues(nestedArchive), std::vector<std::string>{"outer::Nested"});

  EXPECT_EQ(nested.Archive(nullptr, true), B_BAD_VALUE);
}

TEST(ArchivableTest, InstantiatesFromAnArchiveOfTheProgramsClasses) {
  TestDerived derived;
  derived.fValue = 7;
  BMessage archive;
  ASSERT_EQ(derived.Archive(&archive, true), B_OK);
  // The 7 goes into the field "value" and comes back through the archive constructor of TestBase,
  // which TestDerived calls.
  std::unique_ptr<BArchivable> object(instantiate_object(&archive));
  auto* rebuilt = dynamic_cast<TestDerived*>(object.get());
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->fValue, 7);
  EXPECT_STREQ(rebuilt->Kind(), "derived");
}

TEST(ArchivableTest, UsesTheLastClassValue) {
  BMessage derivedLast = ArchiveNaming({"TestBase", "TestDerived"});
  std::unique_ptr<BArchivable> object(instantiate_object(&derivedLast));
  ASSERT_NE(dynamic_cast<TestDerived*>(object.get()), nullptr);

  BMessage baseLast = ArchiveNaming({"TestDerived", "TestBase"});
  object.reset(instantiate_object(&baseLast));
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(static_cast<TestBase*>(object.get())->Kind(), "base");

  // An unknown last name is not made good by the known one before it.
  BMessage unknownLast = ArchiveNaming({"TestDerived", "NoSuchClass"});
  EXPECT_EQ(instantiate_object(&unknownLast), nullptr);
}

TEST(ArchivableTest, KnowsEveryNameAClassValueMayHold) {
  // Plain, type-information and demangled names all lead to the class.
  const char* names[] = {"TestDerived", typeid(TestDerived).name(), "Nested",
                         typeid(outer::Nested).name(), "outer::Nested"};
  // Each name stands alone in its archive, so no other value can help the look-up.
  for (const char* name : names) {
    BMessage archive = ArchiveNaming({name});
    std::unique_ptr<BArchivable> object(instantiate_object(&archive));
    EXPECT_NE(object, nullptr) << name;
  }
}

TEST(ArchivableTest, FallsBackToTheExportedSymbol) {
  BMessage archive = ArchiveNaming({"SymbolOnly"});
  // Comparing addresses proves that the hand-exported function itself was found.
  EXPECT_EQ(find_instantiation_func("SymbolOnly"), &Instantiate__10SymbolOnlyP8BMessage);
  std::unique_ptr<BArchivable> object(instantiate_object(&archive));
  EXPECT_NE(dynamic_cast<SymbolOnly*>(object.get()), nullptr);
}

TEST(ArchivableTest, RefusesArchivesWithoutAUsableClass) {
  BMessage none;
  none.AddInt32("value", 1);
  // The field exists but holds a number, so no class name can be read from it.
  BMessage wrongType;
  wrongType.AddInt32("class", 5);
  BMessage empty = ArchiveNaming({""});
  std::string longName(600, 'x');  // too long for the symbol buffer
  BMessage tooLong = ArchiveNaming({longName.c_str()});
  for (BMessage* archive : {&none, &wrongType, &empty, &tooLong})
    EXPECT_EQ(instantiate_object(archive), nullptr);
  EXPECT_EQ(instantiate_object(nullptr), nullptr);
  EXPECT_EQ(find_instantiation_func(nullptr), nullptr);
  EXPECT_EQ(find_instantiation_func(longName.c_str()), nullptr);
}

TEST(ArchivableTest, ValidatesAgainstAnyClassValue) {
  BMessage archive = ArchiveNaming({"TestBase", "TestDerived"});
  // Unlike instantiation, validation accepts a name at either position, not just the last.
  EXPECT_TRUE(validate_instantiation(&archive, "TestBase"));
  EXPECT_TRUE(validate_instantiation(&archive, "TestDerived"));
  // Only a whole name matches; "Test" is merely the beginning of both values.
  EXPECT_FALSE(validate_instantiation(&archive, "Test"));
  EXPECT_FALSE(validate_instantiation(&archive, nullptr));
  EXPECT_FALSE(validate_instantiation(nullptr, "TestBase"));
  BMessage none;
  EXPECT_FALSE(validate_instantiation(&none, "TestBase"));
}

// Serves as a second, distinct address for the registry tests, which compare or register it
// without calling it.
BArchivable* MakeNothing(BMessage*) { return nullptr; }
BArchivable* MakeBase(BMessage* archive) { return new TestBase(archive); }

TEST(ArchivableTest, LaterRegistrationHidesEarlierUntilWithdrawn) {
  register_instantiation_func("Shadowed", &MakeBase);
  register_instantiation_func("Shadowed", &MakeNothing);
  EXPECT_EQ(find_instantiation_func("Shadowed"), &MakeNothing);
  // Withdrawal goes by function, not by name, so the earlier entry under the same name comes into
  // view again.
  unregister_instantiation_func(&MakeNothing);
  EXPECT_EQ(find_instantiation_func("Shadowed"), &MakeBase);
  unregister_instantiation_func(&MakeBase);
  EXPECT_EQ(find_instantiation_func("Shadowed"), nullptr);
}

TEST(ArchivableTest, AddOnClassesLiveExactlyAsLongAsTheImage) {
  EXPECT_EQ(find_instantiation_func("AddOnShape"), nullptr);
  // Loading the image runs its registrations. RTLD_LOCAL keeps its symbols out of the global
  // scope, so the classes are found through the registry rather than by symbol.
  void* image = dlopen(TEST_ADDON_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(image, nullptr) << dlerror();

  BMessage archive = ArchiveNaming({"AddOnShape"});
  archive.AddInt32("sides", 5);
  // Held by a raw pointer so that it can be deleted at a fixed point, before dlclose.
  BArchivable* shape = instantiate_object(&archive);
  ASSERT_NE(shape, nullptr);
  BMessage again;
  ASSERT_EQ(shape->Archive(&again, true), B_OK);
  EXPECT_EQ(ClassValues(again), std::vector<std::string>{"AddOnShape"});
  int32 sides = 0;
  EXPECT_EQ(again.FindInt32("sides", &sides), B_OK);
  EXPECT_EQ(sides, 5);
  delete shape;  // its code goes with the image

  BMessage circle = ArchiveNaming({"shapes::Circle"});
  BArchivable* object = instantiate_object(&circle);
  EXPECT_NE(object, nullptr);
  delete object;

  ASSERT_EQ(dlclose(image), 0);
  // Covers the plain, qualified and type-information names, since a single entry left behind would
  // point into unloaded code.
  for (const char* name : {"AddOnShape", "Circle", "shapes::Circle", "N6shapes6CircleE"})
    EXPECT_EQ(find_instantiation_func(name), nullptr) << name;
  // The archive that worked above is unchanged; only the class behind it has gone.
  EXPECT_EQ(instantiate_object(&archive), nullptr);
}

TEST(ArchivableTest, RegistryServesManyThreadsAtOnce) {
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; t++) {
    readers.emplace_back([&] {
      while (!stop) {
        BMessage archive = ArchiveNaming({"TestBase"});
        std::unique_ptr<BArchivable> object(instantiate_object(&archive));
        // TestBase stays registered throughout, so a null result means that a look-up was
        // disturbed by the changes made meanwhile.
        if (object == nullptr) misses++;
      }
    });
  }
  // The main thread adds and removes an unrelated name 2000 times while three threads keep
  // instantiating.
  for (int i = 0; i < 2000; i++) {
    register_instantiation_func("Churn", &MakeNothing);
    unregister_instantiation_func(&MakeNothing);
  }
  // Must be set before joining, as the readers loop until they see it. The count is checked once
  // they have ended.
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(misses, 0);
  EXPECT_EQ(find_instantiation_func("Churn"), nullptr);
}

}  // namespace
