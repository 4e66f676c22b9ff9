#include "networks/cnn_body.h"

#include <cstring>

#include "networks/elementwise.h"
#include "runtime/xla/runtime_conv2d.h"
#include "runtime/xla/runtime_matmul.h"

namespace orvane2 {
namespace {

using RunOptions = xla::ExecutableRunOptions;
using kernels::AuxTerm;

// Every convolution of the networks is one-dimensional along the frames: one
// batch, one row, channels innermost, no kernel dilation, one feature group.
void Conv1d(const RunOptions* opts, float* out, const float* in, const float* kernel,
            int64_t in_frames, int64_t in_channels, int64_t out_channels, int64_t taps,
            int64_t out_frames, int64_t stride, int64_t pad_left, int64_t pad_right,
            int64_t in_dilation) {
  __xla_cpu_runtime_EigenConvF32(opts, out, const_cast<float*>(in), const_cast<float*>(kernel),
                                 /*input_batch=*/1, /*input_rows=*/1, in_frames, in_channels,
                                 /*kernel_rows=*/1, taps, in_channels, out_channels,
                                 /*output_rows=*/1, out_frames,
                                 /*row_stride=*/1, stride,
                                 /*padding_top=*/0, /*padding_bottom=*/0, pad_left, pad_right,
                                 /*lhs_row_dilation=*/1, in_dilation,
                                 /*rhs_row_dilation=*/1, /*rhs_col_dilation=*/1,
                                 /*feature_group_count=*/1);
}

// out[t] = in[t-1]·K[0] + in[t]·K[1] + in[t+1]·K[2], `frames` outputs.
void Conv1dSame3(const RunOptions* opts, float* out, const float* in, const float* kernel,
                 int64_t frames, int64_t in_channels, int64_t out_channels) {
  Conv1d(opts, out, in, kernel, frames, in_channels, out_channels, /*taps=*/3, frames,
         /*stride=*/1, /*pad_left=*/1, /*pad_right=*/1, /*in_dilation=*/1);
}

// out[t] = sum over j < 7 of in[t+j-3]·K[j], `frames` outputs.
void Conv1dSame7(const RunOptions* opts, float* out, const float* in, const float* kernel,
                 int64_t frames, int64_t in_channels, int64_t out_channels) {
  Conv1d(opts, out, in, kernel, frames, in_channels, out_channels, /*taps=*/7, frames,
         /*stride=*/1, /*pad_left=*/3, /*pad_right=*/3, /*in_dilation=*/1);
}

// out[t] = in[2t]·K[0] + in[2t+1]·K[1] + in[2t+2]·K[2], frames / 2 outputs.
void Conv1dDown(const RunOptions* opts, float* out, const float* in, const float* kernel,
                int64_t frames, int64_t in_channels, int64_t out_channels) {
  Conv1d(opts, out, in, kernel, frames, in_channels, out_channels, /*taps=*/3, frames / 2,
         /*stride=*/2, /*pad_left=*/0, /*pad_right=*/1, /*in_dilation=*/1);
}

// out[2u] = in[u-1]·K[0] + in[u]·K[2], out[2u+1] = in[u]·K[1], 2 x frames outputs.
void Conv1dUp(const RunOptions* opts, float* out, const float* in, const float* kernel,
              int64_t frames, int64_t in_channels, int64_t out_channels) {
  Conv1d(opts, out, in, kernel, frames, in_channels, out_channels, /*taps=*/3, 2 * frames,
         /*stride=*/1, /*pad_left=*/2, /*pad_right=*/1, /*in_dilation=*/2);
}

// out[r][j] = sum over l of in[r][l] × weights[l][j], all row-major. In the
// entry's column-major terms the weights are the left operand.
void MatMulRows(const RunOptions* opts, float* out, const float* in, const float* weights,
                int64_t rows, int64_t depth, int64_t width) {
  __xla_cpu_runtime_EigenMatMulF32(opts, out, const_cast<float*>(weights), const_cast<float*>(in),
                                   /*m=*/width, /*n=*/rows, /*k=*/depth, /*transpose_lhs=*/0,
                                   /*transpose_rhs=*/0);
}

// The cross outputs a state update sums, by source stream, in the order of
// the sum: ((first + second) + bias term) + third. Streams 0 and 3 have one
// neighbour and no third term.
struct UpdateTerms {
  int first, second, third;
};
constexpr UpdateTerms kUpdateTerms[kStreams] = {{1, 0, -1}, {1, 0, 2}, {2, 1, 3}, {3, 2, -1}};

// CNN1's channels 1, 2 and 4 have no offset: skipping the addition keeps a
// -0 result -0, which adding +0 would not.
constexpr bool kCnn1AddsOffset[6] = {true, false, false, true, false, true};

// The first two roundings of the range mapping, (sigma - 0.01) × scale; the
// offset, where a channel has one, is added after them.
inline float ScaleLogistic(float sigma, float scale) {
  float y = sigma - 0.01f;
  y = y * scale;
  return y;
}

}  // namespace

CnnRun::CnnRun(const CnnNetwork& network, const xla::ExecutableRunOptions* run_options,
               const float* input, void* arena, float* output)
    : network_(network),
      params_(network.params),
      run_options_(run_options),
      input_(input),
      arena_(static_cast<char*>(arena)),
      output_(output) {}

float* CnnRun::tensor(CnnTensor t) const {
  const CnnPlanEntry& e = (*network_.plan)[t];
  char* base = e.buffer == CnnBuffer::kOutput ? reinterpret_cast<char*>(output_) : arena_;
  return reinterpret_cast<float*>(base + e.offset);
}

void CnnRun::Run(void** result_tuple) {
  Front();
  StreamLayers();
  Tail();
  OutputMapping();
  // Last: the caller reads the output through the tuple once it is complete.
  result_tuple[0] = output_;
}

void CnnRun::Front() {
  Gather();
  AuxProduct();
  Conv1();
  Bn1();
  Conv2();
  Bn2();
  Conv3();
  Bn3Coefficients();
  InitialStates();
}

void CnnRun::StreamLayers() {
  for (int layer = 1; layer < kLayers; ++layer) StreamLayer(layer);
  HiddenStep(kLayers);
  CrossConvolutions(kLayers);
}

void CnnRun::Tail() {
  ConcatenateLastLayer();
  Up1();
  Up1Bn();
  Up2();
  Up2Bn();
  OutputConvolution();
}

// ---- Front stage ----

void CnnRun::Gather() {
  // Row t of the aux input holds the features P to F - 1 of frames 4t to
  // 4t + 3 side by side, so frame n's part starts at n × (F - P).
  const CnnShape& s = shape();
  const int64_t width = s.F - s.P;  // kAuxWidth / 4
  float* aux_input = tensor(CnnTensor::kAuxInput);
  for (int64_t n = 0; n < s.N; ++n) {
    std::memcpy(aux_input + n * width, input_ + n * s.F + s.P, width * sizeof(float));
  }
}

void CnnRun::AuxProduct() {
  const CnnShape& s = shape();
  MatMulRows(run_options_, tensor(CnnTensor::kAuxProduct), tensor(CnnTensor::kAuxInput),
             params_.aux_weights(), /*rows=*/s.T, /*depth=*/kAuxWidth, /*width=*/4 * s.C);
}

void CnnRun::Conv1() {
  const CnnShape& s = shape();
  Conv1dSame7(run_options_, tensor(CnnTensor::kConv1Out), input_, params_.conv1_kernel(), s.N, s.F,
              s.C1);
}

void CnnRun::Bn1() {
  const CnnShape& s = shape();
  float* coef = tensor(CnnTensor::kCoefBn1);
  kernels::BnCoefficients(params_.bn1().variance, coef, s.C1);
  kernels::PlainBnRelu(tensor(CnnTensor::kConv1Out), s.C1, params_.bn1(), coef, s.N, s.C1,
                       tensor(CnnTensor::kAct1), s.C1);
}

void CnnRun::Conv2() {
  const CnnShape& s = shape();
  Conv1dDown(run_options_, tensor(CnnTensor::kConv2Out), tensor(CnnTensor::kAct1),
             params_.conv2_kernel(), s.N, s.C1, s.C2);
}

void CnnRun::Bn2() {
  const CnnShape& s = shape();
  float* coef = tensor(CnnTensor::kCoefBn2);
  kernels::BnCoefficients(params_.bn2().variance, coef, s.C2);
  kernels::PlainBnRelu(tensor(CnnTensor::kConv2Out), s.C2, params_.bn2(), coef, s.N / 2, s.C2,
                       tensor(CnnTensor::kAct2), s.C2);
}

void CnnRun::Conv3() {
  const CnnShape& s = shape();
  Conv1dDown(run_options_, tensor(CnnTensor::kConv3Out), tensor(CnnTensor::kAct2),
             params_.conv3_kernel(), s.N / 2, s.C2, 4 * s.C);
}

void CnnRun::Bn3Coefficients() {
  kernels::BnCoefficients(params_.bn3().variance, tensor(CnnTensor::kCoefBn3), 4 * shape().C);
}

void CnnRun::InitialStates() {
  // Stream k takes channels kC to kC + C - 1 of conv3's output, of BN3 and
  // of the aux product and bias.
  const CnnShape& s = shape();
  const int64_t width = 4 * s.C;
  for (int k = 0; k < kStreams; ++k) {
    const int64_t first = k * s.C;
    const AuxTerm aux{tensor(CnnTensor::kAuxProduct) + first, width, params_.aux_bias() + first};
    kernels::PlainBnRelu(tensor(CnnTensor::kConv3Out) + first, width, params_.bn3().Slice(first),
                         tensor(CnnTensor::kCoefBn3) + first, s.T, s.C, tensor(StateTensor(k)), s.C,
                         &aux);
  }
}

// ---- Stream layers ----

void CnnRun::StreamLayer(int layer) {
  HiddenStep(layer);
  CrossConvolutions(layer);
  StateUpdates(layer);
}

void CnnRun::HiddenStep(int layer) {
  const CnnShape& s = shape();
  float* coef = tensor(CnnTensor::kCoefHidden);
  for (int n = 0; n < kStreams; ++n) {
    float* hidden = tensor(HiddenTensor(n));
    const BnArrays bn = params_.hidden_bn(layer, n);
    Conv1dSame3(run_options_, hidden, tensor(StateTensor(n)), params_.hidden_kernel(layer, n), s.T,
                s.C, s.C);
    kernels::BnCoefficients(bn.variance, coef, s.C);
    kernels::PlainBnRelu(hidden, s.C, bn, coef, s.T, s.C, hidden, s.C);
  }
}

void CnnRun::CrossConvolutions(int layer) {
  const CnnShape& s = shape();
  for (const CrossPair& p : kCrossPairs) {
    Conv1dSame3(run_options_, tensor(CrossTensor(p.from, p.to)), tensor(HiddenTensor(p.from)),
                params_.cross_kernel(layer, p.from, p.to), s.T, s.C, s.C);
  }
}

void CnnRun::StateUpdates(int layer) {
  // Layers 1 and 2 add the aux term again after the ReLU.
  const CnnShape& s = shape();
  float* coef = tensor(CnnTensor::kCoefState);
  for (int k = 0; k < kStreams; ++k) {
    const UpdateTerms& u = kUpdateTerms[k];
    const BnArrays bn = params_.state_bn(layer, k);
    const AuxTerm aux{tensor(CnnTensor::kAuxProduct) + k * s.C, 4 * s.C,
                      params_.aux_bias() + k * s.C};
    kernels::BnCoefficients(bn.variance, coef, s.C);
    kernels::StateUpdate(tensor(CrossTensor(u.first, k)), tensor(CrossTensor(u.second, k)),
                         u.third < 0 ? nullptr : tensor(CrossTensor(u.third, k)), bn, coef, s.T,
                         s.C, tensor(StateTensor(k)), layer <= 2 ? &aux : nullptr);
  }
}

// ---- Tail stage ----

void CnnRun::ConcatenateLastLayer() {
  // The last layer's states exist only here: each stream's update is written
  // straight into its channels of the concatenated state.
  const CnnShape& s = shape();
  const int64_t C = s.C;
  float* coef = tensor(CnnTensor::kCoefLast);
  float* concat = tensor(CnnTensor::kConcat);
  for (int k = 0; k < kStreams; ++k) {
    const UpdateTerms& u = kUpdateTerms[k];
    const BnArrays bn = params_.state_bn(kLayers, k);
    kernels::BnCoefficients(bn.variance, coef + k * C, C);
    kernels::StateUpdateInto(tensor(CrossTensor(u.first, k)), tensor(CrossTensor(u.second, k)),
                             u.third < 0 ? nullptr : tensor(CrossTensor(u.third, k)), bn,
                             coef + k * C, s.T, C, tensor(StateTensor(k)), concat + k * C, 4 * C);
  }
}

void CnnRun::Up1() {
  const CnnShape& s = shape();
  Conv1dUp(run_options_, tensor(CnnTensor::kUp1Out), tensor(CnnTensor::kConcat),
           params_.up1_kernel(), s.T, 4 * s.C, 2 * s.C);
}

void CnnRun::Up1Bn() {
  const CnnShape& s = shape();
  float* coef = tensor(CnnTensor::kCoefUp1);
  kernels::BnCoefficients(params_.up1_bn().variance, coef, 2 * s.C);
  kernels::PlainBnRelu(tensor(CnnTensor::kUp1Out), 2 * s.C, params_.up1_bn(), coef, 2 * s.T,
                       2 * s.C, tensor(CnnTensor::kUp1Act), 2 * s.C);
}

void CnnRun::Up2() {
  const CnnShape& s = shape();
  Conv1dUp(run_options_, tensor(CnnTensor::kUp2Out), tensor(CnnTensor::kUp1Act),
           params_.up2_kernel(), 2 * s.T, 2 * s.C, s.C);
}

void CnnRun::Up2Bn() {
  const CnnShape& s = shape();
  float* coef = tensor(CnnTensor::kCoefUp2);
  kernels::BnCoefficients(params_.up2_bn().variance, coef, s.C);
  kernels::PlainBnRelu(tensor(CnnTensor::kUp2Out), s.C, params_.up2_bn(), coef, s.N, s.C,
                       tensor(CnnTensor::kUp2Act), s.C);
}

void CnnRun::OutputConvolution() {
  const CnnShape& s = shape();
  Conv1dSame7(run_options_, tensor(CnnTensor::kOutputConv), tensor(CnnTensor::kUp2Act),
              params_.output_kernel(), s.N, s.C, s.K);
}

// ---- Output mapping ----

void CnnRun::OutputMapping() {
  switch (network_.plan->mapping) {
    case CnnOutputMapping::kCnn1:
      MapCnn1();
      break;
    case CnnOutputMapping::kCnn2:
      MapCnn2();
      break;
  }
}

void CnnRun::MapCnn1() {
  // Two passes: the logistics into a scratch array, then the range mapping,
  // which overwrites the convolution result in the output buffer.
  const CnnShape& s = shape();
  const float* result = tensor(CnnTensor::kOutputConv);
  float* sigma = tensor(CnnTensor::kSigma);
  const float* bias = params_.output_bias();
  const float* scale = params_.output_scale();
  const float* offset = params_.output_offset();
  for (int64_t n = 0; n < s.N; ++n) {
    for (int64_t c = 0; c < s.K; ++c) {
      sigma[n * s.K + c] = kernels::LogisticOne(result[n * s.K + c], bias[c]);
    }
  }
  for (int64_t n = 0; n < s.N; ++n) {
    for (int64_t c = 0; c < s.K; ++c) {
      float y = ScaleLogistic(sigma[n * s.K + c], scale[c]);
      if (kCnn1AddsOffset[c]) y = y + offset[c];
      if (c == 0) y = y + input_[n * s.F];  // channel 0 follows input feature 0
      output_[n * s.K + c] = y;
    }
  }
}

void CnnRun::MapCnn2() {
  // One pass, frame by frame: four channels at a time while a group fills,
  // the last K mod 4 channels one at a time. Rows of K floats are not
  // 16-byte aligned.
  const CnnShape& s = shape();
  const int64_t grouped = s.K / 4 * 4;
  const float* bias = params_.output_bias();
  const float* scale = params_.output_scale();
  const float* offset = params_.output_offset();
  for (int64_t n = 0; n < s.N; ++n) {
    const float* result = tensor(CnnTensor::kOutputConv) + n * s.K;
    float* out = output_ + n * s.K;
    for (int64_t c = 0; c < grouped; c += 4) {
      float sigma[4];
      kernels::LogisticFour(result + c, bias + c, sigma);
      for (int lane = 0; lane < 4; ++lane) {
        out[c + lane] = ScaleLogistic(sigma[lane], scale[c + lane]) + offset[c + lane];
      }
    }
    for (int64_t c = grouped; c < s.K; ++c) {
      out[c] = ScaleLogistic(kernels::LogisticOne(result[c], bias[c]), scale[c]) + offset[c];
    }
  }
}

void RunCnnBody(const CnnNetwork& network, const xla::ExecutableRunOptions* run_options,
                void** buffers, const CnnBufferIndices& indices) {
  CnnRun run(network, run_options, static_cast<const float*>(buffers[indices.argument]),
             buffers[indices.arena], static_cast<float*>(buffers[indices.output]));
  run.Run(static_cast<void**>(buffers[indices.result]));
}

}  // namespace orvane2
