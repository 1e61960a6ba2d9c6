/*
 * Builds the summary by walking the message's field names once and setting the bit of each name
 * found in a fixed table. The bits reflect the message at that moment; later edits must be
 * reported through Added(), Removed() or Forget().
 */
#include "knSystemFields.h"

#include <KelpnetDefs.h>
#include <Message.h>

namespace {

struct NamedField {
  const char* name;
  knSystemFields::Field field;
};

// "knTo", on nearly every message and not summarised, is settled first.
const NamedField kNamedFields[] = {
    {KN_NAME_TO, knSystemFields::Field(0)},
    {KN_NAME_CID, knSystemFields::kCID},
    {KN_NAME_TOCID, knSystemFields::kToCID},
    {KN_NAME_WHICHSORTER, knSystemFields::kWhichSorter},
    {KN_NAME_WHENDONE, knSystemFields::kWhenDone},
    {KN_NAME_TAGREF, knSystemFields::kTagRef},
    {KN_NAME_ONSUCCESS, knSystemFields::kOnSuccess},
    {KN_NAME_TOWORKERS, knSystemFields::kToWorkers},
};

// An empty name fails on its first character, so the second is not read.
constexpr bool StartsWithKn(const char* name) { return name[0] == 'k' && name[1] == 'n'; }

static_assert(StartsWithKn(KN_NAME_CID) && StartsWithKn(KN_NAME_TOCID) &&
                  StartsWithKn(KN_NAME_WHICHSORTER) && StartsWithKn(KN_NAME_WHENDONE) &&
                  StartsWithKn(KN_NAME_TAGREF) && StartsWithKn(KN_NAME_ONSUCCESS) &&
                  StartsWithKn(KN_NAME_TOWORKERS),
              "the walk passes over every name not beginning with \"kn\"");

// strcmp() == 0 for names this short, without a call: most differ at once.
bool SameName(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) {
    a++;
    b++;
  }
  // Equal only if both ended together: "ab" against "abc" stops at the zero and 'c', which differ.
  return *a == *b;
}

}  // namespace

knSystemFields::knSystemFields(const BMessage& message) : present(0) {
  const char* name = nullptr;
  for (int32 i = 0; message.GetInfo(B_ANY_TYPE, i, &name, nullptr) == B_OK; i++) {
    if (!StartsWithKn(name)) continue;
    for (const NamedField& known : kNamedFields) {
      // Both names are known to begin with "kn", so comparing starts at the third character.
      if (SameName(name + 2, known.name + 2)) {
        // For KN_NAME_TO the field is 0, so this changes nothing and the break just ends the
        // search early.
        present |= known.field;
        break;
      }
    }
  }
}
