// Which of the fields that steer a node's handling of a message the message
// holds, found in one walk over its field names when the node takes it.
// The node then asks the message by name only for fields it may hold: most
// messages carry few of them, and each name looked up in vain costs a scan
// of every field.
#ifndef KN_SYSTEM_FIELDS_H
#define KN_SYSTEM_FIELDS_H

#include <SupportDefs.h>

class BMessage;

class knSystemFields {
 public:
  enum Field : uint32 {
    kCID = 1u << 0,
    kToCID = 1u << 1,
    kWhichSorter = 1u << 2,
    kWhenDone = 1u << 3,
    kTagRef = 1u << 4,
    kOnSuccess = 1u << 5,
    kToWorkers = 1u << 6,
  };

  // The fields `message` holds now, of whatever type.
  explicit knSystemFields(const BMessage& message);

  // False only when the message surely lacks the field. A field of the name
  // but of another type counts as there, so the look-up itself decides, as
  // it would without the summary.
  bool MayHave(Field field) const { return (present & field) != 0; }
  void Added(Field field) { present |= field; }
  void Removed(Field field) { present &= ~static_cast<uint32>(field); }
  // After code that may have edited the message unseen (another sorter's
  // hooks): any field may be there.
  void Forget() { present = ~0u; }

 private:
  uint32 present;
};

#endif  // KN_SYSTEM_FIELDS_H
