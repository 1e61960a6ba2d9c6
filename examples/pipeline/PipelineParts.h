// The parts of a pipeline whose stages are the root's children: a sorter
// that takes each kItem to the node named by its "stage" field (up to the
// root, then down to that child), and a worker per stage that transforms the
// item's "text" and sends it on to the next stage, or to the application
// after the last.
#ifndef PIPELINE_PARTS_H
#define PIPELINE_PARTS_H

#include <Kelpnet.h>

#include <string>

enum : uint32 {
  kItem = B_MAKE_TYPE_CODE('P', 'i', 't', 'm'),
  kFinished = B_MAKE_TYPE_CODE('P', 'f', 'i', 'n'),
};

class StageSorter : public KNSorter {
  KN_SHIPPED_COMPONENT(StageSorter, KNSorter, "PipelineParts")
  StageSorter() = default;
  const char* GetName() const override { return "stage"; }

  bool DoesMessageGoToNode(BMessage& message, const KNNodeSpec& spec, uint32 flags) override;
  bool DoesMessageDistributeLocally(BMessage& message) override;

 private:
  std::string NodeName() const;
};

// Stage "upper" capitalises the text and passes it to "reverse", which
// reverses it and hands it to the application.
class StageWorker : public KNWorker {
  KN_SHIPPED_COMPONENT(StageWorker, KNWorker, "PipelineParts")
  StageWorker() = default;
  ~StageWorker() override { Stop(); }
  const char* GetName() const override { return "stage"; }
  bool IsInterestedIn(BMessage* message) override { return message->what == kItem; }
  void MessageReceived(BMessage* message) override;
};

#endif
