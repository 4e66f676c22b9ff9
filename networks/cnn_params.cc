// The embedded CNN parameter sets, seen through their layouts. Kept apart
// from cnn_layout.cc so that the parameter generator, which links the
// layouts, does not need the data it is about to produce.

#include "networks/cnn_layout.h"
#include "networks/parameters.h"

namespace orvane2 {

BnArrays BnArrays::Slice(int64_t channels) const {
  return BnArrays{variance + channels, bias == nullptr ? nullptr : bias + channels,
                  scale + channels, shift + channels, mean_term + channels};
}

CnnParams Cnn1Params() {
  return CnnParams(orvane2_cnn1_block, orvane2_cnn1_output_tables, Cnn1Layout());
}

CnnParams Cnn2Params() {
  return CnnParams(orvane2_cnn2_block, orvane2_cnn2_output_tables, Cnn2Layout());
}

}  // namespace orvane2
