// A loadable image holding two archivable classes, one of them in a
// namespace; loaded and unloaded by the archivable tests.
#include <Archivable.h>
#include <Message.h>

class AddOnShape : public BArchivable {
 public:
  explicit AddOnShape(BMessage* archive) : BArchivable(archive) {
    archive->FindInt32("sides", &fSides);
  }
  status_t Archive(BMessage* into, bool deep) const override {
    status_t status = BArchivable::Archive(into, deep);
    return status == B_OK ? into->AddInt32("sides", fSides) : status;
  }
  static BArchivable* Instantiate(BMessage* archive) {
    return validate_instantiation(archive, "AddOnShape") ? new AddOnShape(archive) : nullptr;
  }

 private:
  int32 fSides = 0;
};

B_EXPORT_INSTANTIATION(AddOnShape)

namespace shapes {

class Circle : public BArchivable {
 public:
  explicit Circle(BMessage* archive) : BArchivable(archive) {}
  static BArchivable* Instantiate(BMessage* archive) { return new Circle(archive); }
};

B_EXPORT_INSTANTIATION(Circle)

}  // namespace shapes
