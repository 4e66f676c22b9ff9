#pragma once
// The body shared by the two convolutional networks: front stage, nine
// residual stream layers, tail stage and output mapping, parametrised by the
// network's shape, parameters, placement plan and output-mapping variant.
// Its stages and steps are public so tests can drive them one by one; a run
// of the network is CnnRun::Run and nothing else.

#include "networks/cnn_layout.h"
#include "networks/cnn_plan.h"
#include "networks/cnn_shape.h"
#include "runtime/xla/executable_run_options.h"

namespace orvane2 {

// What tells one network from the other.
struct CnnNetwork {
  CnnShape shape;
  CnnParams params;
  const CnnPlan* plan;
};

// Built on first use from the embedded parameters; the same ever after.
const CnnNetwork& Cnn1Network();
const CnnNetwork& Cnn2Network();

// Buffer-table indices that a network's body reads.
struct CnnBufferIndices {
  int argument;
  int output;
  int result;
  int arena;
};

// The body of CNN1Body and CNN2Body.
void RunCnnBody(const CnnNetwork& network, const xla::ExecutableRunOptions* run_options,
                void** buffers, const CnnBufferIndices& indices);

// One run of a network over given memory: the network input (N x F, only
// read), the activation arena and the output buffer, both of the plan's
// sizes and 64-byte aligned. Holds nothing but addresses.
class CnnRun {
 public:
  CnnRun(const CnnNetwork& network, const xla::ExecutableRunOptions* run_options,
         const float* input, void* arena, float* output);

  // The whole body; stores the output buffer's address into the result
  // tuple as its last act.
  void Run(void** result_tuple);

  // The four stages, in the order Run calls them.
  void Front();         // input -> aux product and the four initial states
  void StreamLayers();  // layers 1 to 8, and layer 9 up to its cross outputs
  void Tail();          // layer-9 updates fused with the concatenation .. output conv
  void OutputMapping();

  // Steps of the front stage.
  void Gather();
  void AuxProduct();
  void Conv1();
  void Bn1();
  void Conv2();
  void Bn2();
  void Conv3();
  void Bn3Coefficients();
  void InitialStates();

  // Steps of one stream layer. StreamLayer runs the three for layers 1 to 8,
  // replacing the four states by the layer's; the last layer's updates belong
  // to ConcatenateLastLayer.
  void StreamLayer(int layer);
  void HiddenStep(int layer);
  void CrossConvolutions(int layer);
  void StateUpdates(int layer);

  // Steps of the tail stage.
  void ConcatenateLastLayer();
  void Up1();
  void Up1Bn();
  void Up2();
  void Up2Bn();
  void OutputConvolution();

  // Where a tensor of the plan lives in this run's memory.
  float* tensor(CnnTensor t) const;
  const CnnShape& shape() const { return network_.shape; }

 private:
  void MapCnn1();
  void MapCnn2();

  const CnnNetwork& network_;
  const CnnParams& params_;
  const xla::ExecutableRunOptions* run_options_;
  const float* input_;
  char* arena_;
  float* output_;
};

}  // namespace orvane2
