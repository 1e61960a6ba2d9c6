// BArchivable: an object that archives itself into a message and is rebuilt
// from one. The registry behind instantiate_object is process-wide and safe
// from any thread.
#ifndef _ARCHIVABLE_H
#define _ARCHIVABLE_H

#include <SupportDefs.h>

#include <typeinfo>

class BMessage;

class BArchivable {
 public:
  BArchivable();
  explicit BArchivable(BMessage* from);
  virtual ~BArchivable();

  // Appends the name of the object's dynamic class, as written in C++
  // (namespaces kept), to the string field "class" of `into`; every override
  // calls its parent's first and then adds its own fields. B_BAD_VALUE for a
  // null archive.
  virtual status_t Archive(BMessage* into, bool deep = true) const;
  virtual status_t Perform(perform_code d, void* arg);

  static BArchivable* Instantiate(BMessage* from);

 private:
  virtual void _ReservedArchivable1();
  virtual void _ReservedArchivable2();
  virtual void _ReservedArchivable3();
};

typedef BArchivable* (*instantiation_func)(BMessage*);

// True when `className` is one of the archive's "class" values.
bool validate_instantiation(BMessage* from, const char* className);

// Builds an object from the archive's last "class" value with code already in
// the process: the class registry first, then the exported instantiation
// symbol of that class. Null when neither knows the class.
BArchivable* instantiate_object(BMessage* from);

// Finds the instantiation function of a class by name (registry, then the
// exported symbol); null when unknown.
instantiation_func find_instantiation_func(const char* className);

// Registers a class for instantiate_object under `className` (a name a
// "class" value may hold). The latest registration of a name wins until it is
// withdrawn. The name is copied.
void register_instantiation_func(const char* className, instantiation_func func);
// Withdraws every name registered with `func`.
void unregister_instantiation_func(instantiation_func func);

// The symbol an add-on exports for a class: "Instantiate__%li%sP8BMessage"
// formed from the class name's length and the name.
#define B_INSTANTIATION_SYMBOL_FORMAT "Instantiate__%li%sP8BMessage"

// Registers one class under its plain name, its type-information name and
// the demangled form of that, and withdraws them again when destroyed, so an
// add-on that is unloaded leaves no entry pointing into it.
class BInstantiationRegistration {
 public:
  BInstantiationRegistration(const char* plainName, const char* typeInfoName,
                             instantiation_func func);
  ~BInstantiationRegistration();

  BInstantiationRegistration(const BInstantiationRegistration&) = delete;
  BInstantiationRegistration& operator=(const BInstantiationRegistration&) = delete;

 private:
  instantiation_func fFunc;
};

// One line per shippable class, at namespace scope in its .cpp, e.g.
//   B_EXPORT_INSTANTIATION(TestWorker)
// exports `extern "C" Instantiate__10TestWorkerP8BMessage`, calling
// Class::Instantiate(archive), and registers the class for
// instantiate_object while the image that holds it is loaded. The assembler
// counts the letters of the class name for the symbol: a C++ identifier
// cannot be built from a number that the compiler works out.
#define B_EXPORT_INSTANTIATION(Class)                                          \
  extern "C" __attribute__((visibility("hidden"), used))                       \
  BArchivable* knInstantiate_##Class(BMessage* archive) {                      \
    return Class::Instantiate(archive);                                        \
  }                                                                            \
  asm(".altmacro\n"                                                            \
      ".macro kn_export_instantiation name, length\n"                          \
      ".globl Instantiate__\\length\\name\\()P8BMessage\n"                     \
      ".type Instantiate__\\length\\name\\()P8BMessage, @function\n"           \
      ".set Instantiate__\\length\\name\\()P8BMessage, knInstantiate_\\name\n" \
      ".endm\n"                                                                \
      ".set kn_name_length_" #Class                                            \
      ", 0\n"                                                                  \
      ".irpc letter, " #Class                                                  \
      "\n"                                                                     \
      ".set kn_name_length_" #Class ", kn_name_length_" #Class                 \
      " + 1\n"                                                                 \
      ".endr\n"                                                                \
      "kn_export_instantiation " #Class ", %kn_name_length_" #Class            \
      "\n"                                                                     \
      ".purgem kn_export_instantiation\n"                                      \
      ".noaltmacro\n");                                                        \
  static const BInstantiationRegistration kInstantiationRegistration_##Class(  \
      #Class, typeid(Class).name(), knInstantiate_##Class);

#endif  // _ARCHIVABLE_H
