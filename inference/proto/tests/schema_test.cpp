/*
 * Pins the wire format and the generated classes of three protobuf schemas: traced networks,
 * result sets and weights. Most tests build a message, compare its serialized bytes with a literal
 * and parse them back, so a changed field number or type shows as a byte difference. The
 * descriptor tests check names, order and numbers directly. Bad text is checked through a
 * temporary log handler that collects the library's error lines. Two tests also write files to the
 * working directory, one of them to run protoc on.
 */
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "ov_elf.h"

#include "ov_test_util.h"
#include "rkv2.pb.h"
#include "traced_fpga.pb.h"
#include "zorvu_instance.pb.h"

namespace {

// Taking ints lets values above 127 be written without a narrowing error, and adding them one by
// one keeps zero bytes, at which a C string would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Protobuf leaves the order of map entries open in normal serialization; the deterministic setting
// sorts them by key, so that messages with a map can be compared byte by byte.
std::string deterministic(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream sos(&out);
  google::protobuf::io::CodedOutputStream cos(&sos);
  cos.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&cos);
  return out;
}

// Collects the protobuf library's error lines (UTF-8 reports name the field).
struct LogCapture {
  // The log handler is a plain function pointer and cannot carry an object, so the text is kept in
  // a static that the handler and the tests share.
  static std::string& text() {
    static std::string t;
    return t;
  }
  static void handler(google::protobuf::LogLevel, const char*, int, const std::string& msg) { text() += msg + "\n"; }
  // Each capture starts with empty text and remembers the handler it replaces, which the
  // destructor puts back; captures must therefore end in reverse order.
  LogCapture() {
    text().clear();
    old = google::protobuf::SetLogHandler(&handler);
  }
  ~LogCapture() { google::protobuf::SetLogHandler(old); }
  google::protobuf::LogHandler* old;
};

// 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the pair is
// invalid.
const std::string kBadUtf8 = bytes({0xC3, 0x28});

}  // namespace

TEST(ZorvuSchema, FilesRegisterInDeclarationOrder) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  struct File {
    const char* name;
    std::vector<std::string> messages;
  };
  std::vector<File> files = {
      {"rkv2.proto", {"RKV2Weight"}},
      {"traced_fpga.proto",
       {"ProtoTensor",
        "Conv2dLayer",
        "ReturnLayer",
        "BatchNorm2dLayer",
        "ConvTransposed2dLayer",
        "MaxPoolLayer",
        "AddLayer",
        "ReluLayer",
        "LeakyReluLayer",
        "SigmoidLayer",
        "UpsampleLayer",
        "ConcatLayer",
        "MulLayer",
        "Layer",
        "ZorvuModule",
        "SegmMat",
        "SegmMatF",
        "ZorvuResultSet",
        "InstanceSegmentation3DResultP",
        "PointResultP",
        "RBBoxResultP",
        "BBoxResultP",
        "BBox3DResultP",
        "InstanceSegmentationResultP",
        "SemanticSegmentationResultP",
        "ReIDResultP"}},
      {"zorvu_instance.proto",
       {"TensorData", "Solov2MaskHead", "Solov2Head", "SAMHead", "ZorvuWeight", "VinoWeight", "Base3DPipelineWeight",
        "VoxelLayer", "PillarFeatureNet", "PointPillarScatter", "ForwardModule", "CenterPointBBoxCoder",
        "CenterPoint3DWegiht"}},
  };
  for (const File& f : files) {
    const auto* fd = pool->FindFileByName(f.name);
    ASSERT_NE(fd, nullptr) << f.name;
    EXPECT_EQ(fd->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    // With no package, type names are global and unprefixed, which is why the lookups below use
    // bare names such as "RKV2Weight".
    EXPECT_EQ(fd->package(), "");
    EXPECT_EQ(fd->dependency_count(), 0);
    // This has to be an assertion that stops the test, because the loop uses the same index for
    // the expected list.
    ASSERT_EQ(fd->message_type_count(), static_cast<int>(f.messages.size()));
    for (int i = 0; i < fd->message_type_count(); ++i) EXPECT_EQ(fd->message_type(i)->name(), f.messages[i]);
  }
  const auto* traced = pool->FindFileByName("traced_fpga.proto");
  ASSERT_EQ(traced->enum_type_count(), 1);
  EXPECT_EQ(traced->enum_type(0)->name(), "Dtype");
  EXPECT_EQ(Dtype_descriptor(), traced->enum_type(0));
  // A map field is really a repeated nested message; the compiler derives the entry's name from
  // the field, so repeat_map gives RepeatMapEntry.
  const auto* entry = pool->FindMessageTypeByName("ZorvuModule.RepeatMapEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->options().map_entry());
}

// Stored data identifies a field by its number alone, so these must stay as they are even where
// they do not follow the order one would expect.
TEST(ZorvuSchema, FieldNumbersThatBreakThePattern) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  struct Field {
    const char* message;
    const char* field;
    int number;
  };
  for (Field f :
       {Field{"BatchNorm2dLayer", "running_var", 5}, Field{"BatchNorm2dLayer", "running_mean", 6},
        Field{"Layer", "convtransposed2dlayer", 8}, Field{"Layer", "sigmoidlayer", 9},
        Field{"Layer", "leakyrelulayer", 10}, Field{"MaxPoolLayer", "kernel_size", 5},
        Field{"InstanceSegmentationResultP", "segmat", 3}, Field{"InstanceSegmentationResultP", "classIndex", 13},
        Field{"RBBoxResultP", "angle", 10}, Field{"RBBoxResultP", "classIndex", 11},
        Field{"RKV2Weight", "out_details", 4}, Field{"SAMHead", "output_hypernetworks_mlps_3", 20},
        Field{"ZorvuResultSet", "instanceSegmentation3dResults", 8}}) {
    const auto* m = pool->FindMessageTypeByName(f.message);
    ASSERT_NE(m, nullptr) << f.message;
    const auto* fd = m->FindFieldByName(f.field);
    ASSERT_NE(fd, nullptr) << f.message << "." << f.field;
    EXPECT_EQ(fd->number(), f.number) << f.message << "." << f.field;
  }
  // Number 3 is a gap: out_details is 4, and data that carries a 3 is treated as unknown.
  EXPECT_EQ(pool->FindMessageTypeByName("RKV2Weight")->FindFieldByNumber(3), nullptr);
}

TEST(ZorvuSchema, TracedNetworkEncodings) {
  ZorvuModule empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_TRUE(empty.ParseFromString(""));

  Layer typeOnly;
  typeOnly.set_type("conv");
  EXPECT_FALSE(typeOnly.has_conv2dlayer());
  // Reading an unset sub-message returns the shared default object and does not create one, so
  // has_ stays false.
  EXPECT_EQ(&typeOnly.conv2dlayer(), &Conv2dLayer::default_instance());

  Layer two;
  // Calling mutable_ is enough to make a sub-message present, and an empty one still costs a tag
  // and a zero length: 0x12 is field 2 and 0x3A is field 7, both length-delimited. The two layers
  // do not exclude each other.
  two.mutable_conv2dlayer();
  two.mutable_relulayer();
  EXPECT_EQ(two.SerializeAsString(), bytes({0x12, 0x00, 0x3A, 0x00}));
  Layer back;
  ASSERT_TRUE(back.ParseFromString(two.SerializeAsString()));
  EXPECT_TRUE(back.has_conv2dlayer() && back.has_relulayer());

  Conv2dLayer conv;
  conv.mutable_weight();
  EXPECT_EQ(conv.SerializeAsString(), bytes({0x4A, 0x00}));
  // The flag is field 8 (tag 0x40) and the weight is field 9 (tag 0x4A), so the flag is written
  // first although it was set later. Set back to false, the default, it disappears.
  conv.set_bias_flag(true);
  EXPECT_EQ(conv.SerializeAsString(), bytes({0x40, 0x01, 0x4A, 0x00}));
  conv.set_bias_flag(false);
  EXPECT_EQ(conv.SerializeAsString(), bytes({0x4A, 0x00}));

  ProtoTensor t;
  EXPECT_EQ(t.SerializeAsString(), "");
  // Enums in proto3 are open: 7 names no declared value, yet it is written and read back
  // unchanged.
  t.set_dtype(static_cast<Dtype>(7));
  EXPECT_EQ(t.SerializeAsString(), bytes({0x10, 0x07}));
  ProtoTensor t2;
  ASSERT_TRUE(t2.ParseFromString(t.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(t2.dtype()), 7);
  EXPECT_FALSE(Dtype_IsValid(7));
  EXPECT_TRUE(Dtype_IsValid(0));

  BatchNorm2dLayer bn;
  // Negative zero compares equal to zero and is left out, so its sign is lost on the way. NaN
  // compares unequal to zero and is therefore written, as field 8 with the 32-bit tag 0x45.
  bn.set_epsilon(-0.0f);
  EXPECT_EQ(bn.SerializeAsString(), "");
  bn.set_momentum(std::numeric_limits<float>::quiet_NaN());
  BatchNorm2dLayer bn2;
  ASSERT_TRUE(bn2.ParseFromString(bn.SerializeAsString()));
  EXPECT_EQ(bn.SerializeAsString().substr(0, 1), bytes({0x45}));
  EXPECT_TRUE(std::isnan(bn2.momentum()));
  EXPECT_FALSE(std::signbit(bn2.epsilon()));

  ConcatLayer cat;
  cat.set_axis(-1);
  // A negative int32 is sign-extended to 64 bits, so -1 takes ten varint bytes after the tag 0x18.
  EXPECT_EQ(cat.SerializeAsString(), bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(ZorvuSchema, RepeatMapRecords) {
  ZorvuModule m;
  (*m.mutable_repeat_map())[""] = 0;
  // A map entry writes its key and value even when both are defaults: the four bytes are the key
  // tag with length 0 and the value tag with value 0.
  EXPECT_EQ(m.SerializeAsString(), bytes({0x0A, 0x04, 0x0A, 0x00, 0x10, 0x00}));

  // Two records with one key: the later value stays.
  std::string twice = bytes({0x0A, 0x05, 0x0A, 0x01, 'k', 0x10, 0x01, 0x0A, 0x05, 0x0A, 0x01, 'k', 0x10, 0x02});
  ZorvuModule r;
  ASSERT_TRUE(r.ParseFromString(twice));
  ASSERT_EQ(r.repeat_map().size(), 1u);
  EXPECT_EQ(r.repeat_map().at("k"), 2);

  ZorvuModule d;
  // The keys are inserted out of order so that the sorted output a, ab, b cannot come from
  // insertion order.
  for (const char* k : {"b", "ab", "a"}) (*d.mutable_repeat_map())[k] = 1;
  d.add_input_names("in");
  std::string rec = [](const char* k) {
    std::string key(k);
    // An entry is four bytes longer than its key: the key tag, the key length, the value tag and a
    // one-byte value. For "ab" that makes 6.
    return bytes({0x0A, int(key.size() + 4), 0x0A, int(key.size())}) + key + bytes({0x10, 0x01});
  }("a");
  std::string expected = rec;
  for (const char* k : {"ab", "b"}) {
    std::string key(k);
    expected += bytes({0x0A, int(key.size() + 4), 0x0A, int(key.size())}) + key + bytes({0x10, 0x01});
  }
  expected += bytes({0x1A, 0x02, 'i', 'n'});
  EXPECT_EQ(deterministic(d), expected);
}

TEST(ZorvuSchema, Utf8ValidationNamesTheField) {
  ZorvuModule m;
  m.add_input_names(kBadUtf8);
  std::string wire;
  {
    // The capture lives in its own block, so the next one begins with empty text and the old
    // handler is back in between.
    LogCapture log;
    wire = m.SerializeAsString();
    EXPECT_NE(LogCapture::text().find("ZorvuModule.input_names"), std::string::npos) << LogCapture::text();
  }
  // Serializing reports the bad text but still writes it; parsing the same bytes is what fails.
  EXPECT_EQ(wire, bytes({0x1A, 0x02, 0xC3, 0x28}));
  {
    LogCapture log;
    ZorvuModule back;
    EXPECT_FALSE(back.ParseFromString(wire));
  }
  // Deep inside: a Conv2dLayer's in_name fails the whole module.
  ZorvuModule deep;
  deep.add_layers()->mutable_conv2dlayer()->set_in_name(kBadUtf8);
  {
    LogCapture log;
    std::string w = deep.SerializeAsString();
    ZorvuModule back;
    EXPECT_FALSE(back.ParseFromString(w));
    EXPECT_NE(LogCapture::text().find("Conv2dLayer.in_name"), std::string::npos);
  }
  // Bytes fields are not validated.
  ProtoTensor t;
  t.set_data(kBadUtf8);
  ProtoTensor t2;
  EXPECT_TRUE(t2.ParseFromString(t.SerializeAsString()));

  PointResultP p;
  // The generated accessor is in lower case, but the log line uses the name from the schema,
  // className.
  p.set_classname(kBadUtf8);
  LogCapture log;
  std::string pw = p.SerializeAsString();
  EXPECT_NE(LogCapture::text().find("PointResultP.className"), std::string::npos);
  PointResultP p2;
  EXPECT_FALSE(p2.ParseFromString(pw));
}

TEST(ZorvuSchema, UndeclaredFieldsSurviveAndFollowDeclaredOnes) {
  // Field 14 in a Layer, then the declared type.
  std::string in = bytes({0x70, 0x05, 0x0A, 0x01, 'c'});
  Layer l;
  ASSERT_TRUE(l.ParseFromString(in));
  EXPECT_EQ(l.type(), "c");
  // Tag 0x70 is field 14 as a varint. It came first in the input but is written last, because
  // unknown fields follow the declared ones.
  EXPECT_EQ(l.SerializeAsString(), bytes({0x0A, 0x01, 'c', 0x70, 0x05}));
  // A declared number with the wrong wire type is kept as unknown; the field stays unset.
  Conv2dLayer c;
  // Tag 0x0D means field 1 with four fixed bytes, while stride is read as a varint.
  ASSERT_TRUE(c.ParseFromString(bytes({0x0D, 1, 0, 0, 0})));  // stride as fixed32
  EXPECT_EQ(c.stride(), 0);
  EXPECT_EQ(c.SerializeAsString(), bytes({0x0D, 1, 0, 0, 0}));

  ZorvuResultSet rs;
  // Field 9 lies beyond the eight result lists; it arrives ahead of a point result with x0 = 3 and
  // is written behind it.
  ASSERT_TRUE(rs.ParseFromString(bytes({0x48, 0x01, 0x0A, 0x02, 0x18, 0x03})));
  EXPECT_EQ(rs.SerializeAsString(), bytes({0x0A, 0x02, 0x18, 0x03, 0x48, 0x01}));

  RKV2Weight w;
  ASSERT_TRUE(w.ParseFromString(bytes({0x18, 0x07, 0x0A, 0x01, 'm'})));
  EXPECT_EQ(w.SerializeAsString(), bytes({0x0A, 0x01, 'm', 0x18, 0x07}));
}

TEST(ZorvuSchema, ResultSetEncodings) {
  ZorvuResultSet empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  ASSERT_TRUE(empty.ParseFromString(""));
  // No size can be negative, so a sum of zero means that each of the eight lists is empty.
  EXPECT_EQ(empty.pointresults_size() + empty.bboxresults_size() + empty.instancesegmentationresults_size() +
                empty.semanticsegmentationresults_size() + empty.rbboxresults_size() + empty.reidresults_size() +
                empty.bbox3dresults_size() + empty.instancesegmentation3dresults_size(),
            0);

  PointResultP p;
  p.set_x0(3);
  EXPECT_EQ(p.SerializeAsString(), bytes({0x18, 0x03}));
  ZorvuResultSet one;
  *one.add_pointresults() = p;
  EXPECT_EQ(one.SerializeAsString(), bytes({0x0A, 0x02, 0x18, 0x03}));
  p.set_x0(-1);
  EXPECT_EQ(p.SerializeAsString(), bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  PointResultP back;
  ASSERT_TRUE(back.ParseFromString(p.SerializeAsString()));
  EXPECT_EQ(back.x0(), -1);

  BBoxResultP b;
  b.set_score(0.5f);
  // 0.5f is 0x3F000000 and is stored with its lowest byte first, after the tag for field 1.
  EXPECT_EQ(b.SerializeAsString(), bytes({0x0D, 0x00, 0x00, 0x00, 0x3F}));
  b.set_score(-0.0f);
  EXPECT_EQ(b.SerializeAsString(), "");

  InstanceSegmentationResultP is;
  is.mutable_segmat();
  EXPECT_EQ(is.SerializeAsString(), bytes({0x1A, 0x00}));
  InstanceSegmentationResultP is2;
  ASSERT_TRUE(is2.ParseFromString(is.SerializeAsString()));
  EXPECT_TRUE(is2.has_segmat());
  InstanceSegmentationResultP is3;
  ASSERT_TRUE(is3.ParseFromString(""));
  EXPECT_FALSE(is3.has_segmat());
  // Reading through the absent mask gives the default object's zero width, so has_segmat is the
  // way to tell an absent mask from an empty one.
  EXPECT_EQ(is3.segmat().width(), 0);

  SemanticSegmentationResultP sem;
  sem.mutable_seg_result();
  sem.mutable_seg_scores();
  EXPECT_EQ(sem.SerializeAsString(), bytes({0x12, 0x00, 0x1A, 0x00}));

  // Merging appends every list behind the target's results.
  ZorvuResultSet a, src;
  a.add_bboxresults()->set_x0(1);
  src.add_bboxresults()->set_x0(2);
  src.add_reidresults()->set_feat_num(4);
  // Single fields would be overwritten by a merge, but repeated ones grow: the target's own box
  // stays at index 0 and the source's follows at index 1.
  a.MergeFrom(src);
  ASSERT_EQ(a.bboxresults_size(), 2);
  EXPECT_EQ(a.bboxresults(1).x0(), 2);
  EXPECT_EQ(a.reidresults_size(), 1);
}

TEST(ZorvuSchema, WeightsDecodeFromStreams) {
  // The backbone weight carries a serialized NPU weight.
  RKV2Weight rk;
  rk.set_b_model("MODEL");
  rk.set_out_names("[\"o\"]");
  rk.set_out_details("{\"skip\":false,\"o\":[1,2]}");
  ZorvuWeight zw;
  zw.set_weight(rk.SerializeAsString());
  zw.set_id("id");
  // The two extra bytes are field 5 holding the varint 9, and the read must succeed with them at
  // the end. The stream is a temporary, so the file is flushed and closed before it is opened for
  // reading.
  std::ofstream("Backbone.zorvur2l", std::ios::binary) << zw.SerializeAsString() << bytes({0x28, 0x09});
  std::ifstream in("Backbone.zorvur2l", std::ios::binary);
  ZorvuWeight read;
  ASSERT_TRUE(read.ParseFromIstream(&in));
  RKV2Weight inner;
  // The weight field holds a second message as plain bytes, so it needs a parse of its own.
  ASSERT_TRUE(inner.ParseFromString(read.weight()));
  EXPECT_EQ(inner.b_model(), "MODEL");
  EXPECT_EQ(inner.out_details(), rk.out_details());

  ZorvuWeight zero;
  // An empty stream is a valid message with no fields set, so success alone does not prove that a
  // weight was present.
  std::istringstream none("");
  EXPECT_TRUE(zero.ParseFromIstream(&none));
  EXPECT_TRUE(zero.weight().empty());

  ZorvuWeight bad;
  bad.set_certified_id(kBadUtf8);
  LogCapture log;
  ZorvuWeight badBack;
  EXPECT_FALSE(badBack.ParseFromString(bad.SerializeAsString()));
  EXPECT_NE(LogCapture::text().find("ZorvuWeight.certified_id"), std::string::npos);

  // A singular field twice: the second value wins; a sub-message twice is merged.
  ZorvuWeight dup;
  ASSERT_TRUE(dup.ParseFromString(bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'})));
  EXPECT_EQ(dup.id(), "b");
  SAMHead sam;
  // Tag 0x2A is field 5 both times. The first part sets the shape and the second the dtype, and
  // the merged matrix has both.
  ASSERT_TRUE(sam.ParseFromString(bytes({0x2A, 0x03, 0x0A, 0x01, 's', 0x2A, 0x02, 0x10, 0x05})));
  EXPECT_EQ(sam.positional_encoding_gaussian_matrix().shape(), "s");
  EXPECT_EQ(sam.positional_encoding_gaussian_matrix().dtype(), 5);
}

TEST(ZorvuSchema, ProtocTextEncodingParses) {
  const std::string dir = ZC_PROTO_DIR;
  // The doubled backslashes leave \001 and \002 in the file, which protoc turns into the raw bytes
  // 1 and 2.
  std::ofstream("w.txt") << "b_model: \"\\001\\002\" out_names: \"[]\" out_details: \"{}\"\n";
  std::string cmd =
      std::string(ZC_PROTOC) + " --encode=RKV2Weight -I " + dir + " " + dir + "/rkv2.proto < w.txt > w.bin";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in("w.bin", std::ios::binary);
  // Stream buffer iterators read bytes as they are; formatted reading would skip any that count as
  // white space.
  std::string wire((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(wire, bytes({0x0A, 0x02, 0x01, 0x02, 0x12, 0x02, '[', ']', 0x22, 0x02, '{', '}'}));
  RKV2Weight w;
  ASSERT_TRUE(w.ParseFromString(wire));
  EXPECT_EQ(w.SerializeAsString(), wire);
}

TEST(ZorvuSchema, CopySwapAndClear) {
  Layer a;
  a.set_type("x");
  a.mutable_upsamplelayer()->set_mode("nearest");
  // This adds an undeclared field 14, so the comparison after the copy also shows that unknown
  // fields are carried over.
  ASSERT_TRUE(a.MergeFromString(bytes({0x70, 0x01})));
  Layer b(a);
  EXPECT_EQ(b.SerializeAsString(), a.SerializeAsString());
  Layer c;
  // c was empty, so after the swap b must be empty and c must hold the contents.
  c.Swap(&b);
  EXPECT_EQ(c.upsamplelayer().mode(), "nearest");
  EXPECT_EQ(b.SerializeAsString(), "");
  c.Clear();
  EXPECT_EQ(c.SerializeAsString(), "");
  EXPECT_FALSE(c.has_upsamplelayer());
  EXPECT_TRUE(c.IsInitialized());
  // New() makes an empty message of the same type, not a copy, and the caller owns it.
  std::unique_ptr<Layer> fresh(a.New());
  EXPECT_EQ(fresh->SerializeAsString(), "");
}

// Dependants record the library under its plain name, without a version.
TEST(ZorvuSchema, LibrarySonameIsUnversioned) {
  EXPECT_EQ(ovtest::Soname(ovtest::LibDir() + "/libZorvuCommon.so"), "libZorvuCommon.so");
}
