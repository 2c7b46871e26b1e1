#!/usr/bin/python3
"""Writes tiny deterministic test models into a models directory, installed the
way a download installs them (one directory per catalogue id, install marker
holding the catalogue SHA-256).

- "parakeet-tdt-0.6b-v2-int8": a NeMo TDT transducer with the real interface.
  A tone burst in one of the bands of WORDS emits that band's word once, at the
  80 ms frame in which the burst starts, with a duration that ends it where the
  burst ends (at most 7 frames). tests/support/test-models.h mirrors the table.
- "silero-vad": a model with the Silero v5 interface whose speech probability is
  the window's energy squashed (tones count as speech, digital silence does not).
- "speaker-campplus-zh-en": a model with the CAM++ interface (192 dimensions):
  the time mean of the centred low-band log-mel times a fixed seeded projection.

Run with /usr/bin/python3 (Debian's python3-onnx and python3-numpy).
"""
import argparse
import math
import os
import shutil

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
MARKER = ".quorvane-installed"

ASR_ID = "parakeet-tdt-0.6b-v2-int8"
ASR_SHA256 = "6fc4426b54aa549a0019b8a75b8dea59164e71790a37ac56a045ad57f915f714"
VAD_ID = "silero-vad"
VAD_SHA256 = "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"
SPEAKER_ID = "speaker-campplus-zh-en"
SPEAKER_SHA256 = "53cab20ba8f2eb2f6e2d89ecc18e88ef3222169b61b4419cbc13666744a4574b"
SPEAKER_FILE = "campplus_sv_zh_en_16k-common_advanced.onnx"

WORD_MARK = "\u2581"

# (word, tone frequency in Hz, its tokens). The frequencies sit on the centres of
# the recogniser's 80 mel bins (Slaney scale, 0-8 kHz) six bins apart, so that a
# tone lights one band only.
WORDS = [
    ("hello", 335, [WORD_MARK + "hel", "lo"]),
    ("world", 559, [WORD_MARK + "world"]),
    ("test.", 782, [WORD_MARK + "test", "."]),
    ("um,", 1006, [WORD_MARK + "um,"]),
    ("so,", 1266, [WORD_MARK + "so,"]),
    ("cloud", 1595, [WORD_MARK + "cloud"]),
    ("code", 2008, [WORD_MARK + "code"]),
    ("Then", 2528, [WORD_MARK + "Then"]),
    ("uh.", 3183, [WORD_MARK + "uh", "."]),
    ("one", 4007, [WORD_MARK + "one"]),
    ("two", 5045, [WORD_MARK + "two"]),
    ("three", 6352, [WORD_MARK + "three"]),
]

MEL_BINS = 80
SUBSAMPLING = 8  # 10 ms feature frames -> 80 ms encoder frames
NUM_DURATIONS = 8  # TDT durations 0..7 frames
MAX_RUN = NUM_DURATIONS - 2  # frames after the onset that a duration can cover
PRED_HIDDEN = 8


def slaney_mel(freq):
    if freq < 1000.0:
        return 3.0 * freq / 200.0
    return 15.0 + 27.0 * math.log(freq / 1000.0) / math.log(6.4)


def mel_bin(freq):
    """The mel bin whose centre is nearest to freq."""
    step = slaney_mel(8000.0) / (MEL_BINS + 1)
    return int(round(slaney_mel(freq) / step)) - 1


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def vocabulary():
    tokens = []
    for _, _, pieces in WORDS:
        for piece in pieces:
            if piece not in tokens:
                tokens.append(piece)
    return tokens


def save(model, path, check=True):
    if check:
        onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def make_model(graph, props):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quorvane-test-models")
    model.ir_version = 8
    helper.set_model_props(model, props)
    return model


def encoder_model(num_bands):
    k = num_bands
    nodes = []
    inits = []

    def node(op, inputs, outputs, **attrs):
        nodes.append(helper.make_node(op, inputs, outputs, **attrs))
        return outputs[0]

    def c(name, value, dtype=np.float32):
        inits.append(const(name, np.asarray(value, dtype=dtype)))
        return name

    # x: (B, 80, T) log-mel. Per band: its peak, against the frame's mean (a tone
    # stands far above it, silence and noise do not) and against the frame's
    # strongest bin (leakage into the neighbouring bands stays well below it).
    mean = node("ReduceMean", ["features"], ["frame_mean"], axes=[1], keepdims=1)
    peak = node("ReduceMax", ["features"], ["frame_max"], axes=[1], keepdims=1)
    band_peaks = []
    for b, (_, freq, _) in enumerate(WORDS):
        centre = mel_bin(freq)
        lo, hi = centre - 1, centre + 2
        s = node("Slice", ["features", c(f"lo{b}", [lo], np.int64), c(f"hi{b}", [hi], np.int64),
                           c(f"ax{b}", [1], np.int64)], [f"band{b}"])
        band_peaks.append(node("ReduceMax", [s], [f"band_peak{b}"], axes=[1], keepdims=1))
    bands = node("Concat", band_peaks, ["bands"], axis=1)
    above_mean = node("Sub", [node("Sub", [bands, mean], ["b_m"]), c("theta_mean", 6.0)], ["b_m_t"])
    near_max = node("Add", [node("Sub", [bands, peak], ["b_g"]), c("theta_max", 2.0)], ["b_g_t"])
    t1 = node("Sigmoid", [node("Mul", [above_mean, c("gain_mean", 2.0)], ["t1_in"])], ["t1"])
    t2 = node("Sigmoid", [node("Mul", [near_max, c("gain_max", 3.0)], ["t2_in"])], ["t2"])
    act = node("Mul", [t1, t2], ["act"])

    # Pool to 80 ms frames (a frame is active when any of its 10 ms frames is).
    padded = node("Pad", [act, c("pool_pads", [0, 0, 0, 0, 0, SUBSAMPLING - 1], np.int64)], ["act_padded"])
    pooled = node("MaxPool", [padded], ["pooled"], kernel_shape=[SUBSAMPLING], strides=[SUBSAMPLING])
    hard = node("Sigmoid", [node("Mul", [node("Sub", [pooled, c("half", 0.5)], ["p_h"]), c("hard_gain", 20.0)],
                                 ["hard_in"])], ["active"])

    # Onset: active now and not in the previous frame.
    prev_padded = node("Pad", [hard, c("prev_pads", [0, 0, 1, 0, 0, 0], np.int64)], ["prev_padded"])
    prev = node("Slice", [prev_padded, c("prev_start", [0], np.int64), c("prev_end", [-1], np.int64),
                          c("prev_axis", [2], np.int64)], ["prev"])
    onset = node("Relu", [node("Sub", [hard, prev], ["rise"])], ["onset"])

    # Run: how many of the following frames (up to MAX_RUN) stay active.
    future = node("Pad", [hard, c("future_pads", [0, 0, 0, 0, 0, MAX_RUN], np.int64)], ["future"])
    run_terms = []
    chain = None
    for i in range(1, MAX_RUN + 1):
        end = i - MAX_RUN if i < MAX_RUN else np.iinfo(np.int64).max
        shifted = node("Slice", [future, c(f"fs{i}", [i], np.int64), c(f"fe{i}", [end], np.int64),
                                 c(f"fa{i}", [2], np.int64)], [f"shift{i}"])
        chain = shifted if chain is None else node("Mul", [chain, shifted], [f"chain{i}"])
        run_terms.append(chain)
    run = node("Sum", run_terms, ["run"])

    # Duration bumps: per frame, a peak at index 1 + run of the active band.
    span = node("Add", [run, c("one", 1.0)], ["span"])
    span4 = node("Unsqueeze", [span, c("unsq_axis", [2], np.int64)], ["span4"])  # (B, K, 1, T')
    hard4 = node("Unsqueeze", [hard, c("unsq_axis2", [2], np.int64)], ["active4"])
    index = c("dur_index", np.arange(NUM_DURATIONS, dtype=np.float32).reshape(1, 1, NUM_DURATIONS, 1))
    diff = node("Sub", [span4, index], ["dur_diff"])
    bump = node("Exp", [node("Mul", [node("Mul", [diff, diff], ["dur_sq"]), c("bump_gain", -4.0)], ["bump_in"])],
                ["bump"])
    durations = node("ReduceSum", [node("Mul", [bump, hard4], ["bump_act"]), c("sum_axis", [1], np.int64)],
                     ["durations"], keepdims=0)  # (B, NUM_DURATIONS, T')

    node("Concat", [onset, hard, durations], ["outputs"], axis=1)
    node("Div", [node("Add", ["length", c("len_round", [SUBSAMPLING - 1], np.int64)], ["len_up"]),
                 c("len_div", [SUBSAMPLING], np.int64)], ["encoded_lengths"])

    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", MEL_BINS, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 2 * k + NUM_DURATIONS, "U"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])],
        inits)
    return graph


def decoder_model(vocab_with_blank):
    nodes = [
        helper.make_node("OneHot", ["targets", "depth", "onehot_values"], ["onehot"], axis=-1),
        helper.make_node("Transpose", ["onehot"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Identity", ["states_h"], ["states_h_next"]),
        helper.make_node("Identity", ["states_c"], ["states_c_next"]),
    ]
    inits = [const("depth", np.asarray([vocab_with_blank], dtype=np.int32)),
             const("onehot_values", np.asarray([0.0, 1.0], dtype=np.float32))]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("states_h", TensorProto.FLOAT, [1, "B", PRED_HIDDEN]),
         helper.make_tensor_value_info("states_c", TensorProto.FLOAT, [1, "B", PRED_HIDDEN])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", vocab_with_blank, 1]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("states_h_next", TensorProto.FLOAT, [1, "B", PRED_HIDDEN]),
         helper.make_tensor_value_info("states_c_next", TensorProto.FLOAT, [1, "B", PRED_HIDDEN])],
        inits)
    return graph


def joiner_model(tokens):
    k = len(WORDS)
    v = len(tokens)  # without the blank
    blank = v
    enc_dim = 2 * k + NUM_DURATIONS
    out_dim = v + 1 + NUM_DURATIONS
    w_enc = np.zeros((enc_dim, out_dim), dtype=np.float32)
    w_dec = np.zeros((v + 1, out_dim), dtype=np.float32)
    bias = np.zeros((out_dim,), dtype=np.float32)

    bias[blank] = 5.0
    bias[v + 1 + 1] = 1.0  # without anything to say, move on one frame
    for i in range(NUM_DURATIONS):
        w_enc[2 * k + i, v + 1 + i] = 10.0
    for band, (_, _, pieces) in enumerate(WORDS):
        ids = [tokens.index(p) for p in pieces]
        first = ids[0]
        # The onset of the band emits its first token; while the band stays active
        # after the word, the penalty on its own tokens keeps it from repeating.
        w_enc[band, first] = 16.0
        w_enc[k + band, first] = 4.0
        for t in ids:
            w_dec[t, first] -= 10.0
        # The rest of a word follows its first token one frame later.
        for prev, nxt in zip(ids, ids[1:]):
            w_dec[prev, nxt] = 30.0
        if len(ids) > 1:
            w_enc[band, v + 1 + 1] = 20.0  # first token lasts one frame

    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "enc_shape"], ["enc_flat"]),
        helper.make_node("Reshape", ["decoder_outputs", "dec_shape"], ["dec_flat"]),
        helper.make_node("MatMul", ["enc_flat", "w_enc"], ["from_enc"]),
        helper.make_node("MatMul", ["dec_flat", "w_dec"], ["from_dec"]),
        helper.make_node("Add", ["from_enc", "from_dec"], ["logits_sum"]),
        helper.make_node("Add", ["logits_sum", "bias"], ["logits"]),
        helper.make_node("Reshape", ["logits", "out_shape"], ["outputs"]),
    ]
    inits = [const("enc_shape", np.asarray([-1, enc_dim], dtype=np.int64)),
             const("dec_shape", np.asarray([-1, v + 1], dtype=np.int64)),
             const("out_shape", np.asarray([-1, 1, 1, out_dim], dtype=np.int64)),
             const("w_enc", w_enc), const("w_dec", w_dec), const("bias", bias)]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["N", enc_dim, 1]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["N", v + 1, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["N", 1, 1, out_dim])],
        inits)
    return graph


def vad_model():
    nodes = [
        helper.make_node("Mul", ["input", "input"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["power"], axes=[1], keepdims=1),
        helper.make_node("Add", ["power", "tiny"], ["power_floor"]),
        helper.make_node("Log", ["power_floor"], ["log_power"]),
        # ln(power) -> dB is x 4.343; speech above -40 dBFS, steep.
        helper.make_node("Mul", ["log_power", "db_per_ln"], ["db"]),
        helper.make_node("Add", ["db", "db_offset"], ["db_rel"]),
        helper.make_node("Mul", ["db_rel", "db_gain"], ["logit"]),
        helper.make_node("Sigmoid", ["logit"], ["output"]),
        helper.make_node("Identity", ["state"], ["stateN"]),
    ]
    inits = [const("tiny", np.asarray(1e-10, dtype=np.float32)),
             const("db_per_ln", np.asarray(10.0 / math.log(10.0), dtype=np.float32)),
             const("db_offset", np.asarray(40.0, dtype=np.float32)),
             const("db_gain", np.asarray(0.5, dtype=np.float32))]
    graph = helper.make_graph(
        nodes, "energy_vad",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128]),
         helper.make_tensor_value_info("sr", TensorProto.INT64, None)],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1]),
         helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128])],
        inits)
    return make_model(graph, {})


def speaker_model():
    lo, hi = 2, 16  # mel bins 2..15
    rng = np.random.default_rng(20240611)
    projection = rng.standard_normal((hi - lo, 192)).astype(np.float32)
    nodes = [
        helper.make_node("Slice", ["x", "lo", "hi", "axis"], ["low_band"]),
        helper.make_node("ReduceMean", ["low_band"], ["band_mean"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["low_band", "band_mean"], ["centred"]),
        helper.make_node("ReduceMean", ["centred"], ["profile"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["profile", "projection"], ["embedding"]),
    ]
    inits = [const("lo", np.asarray([lo], dtype=np.int64)), const("hi", np.asarray([hi], dtype=np.int64)),
             const("axis", np.asarray([2], dtype=np.int64)), const("projection", projection)]
    graph = helper.make_graph(
        nodes, "speaker",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", MEL_BINS])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", 192])],
        inits)
    return make_model(graph, {
        "framework": "3d-speaker",
        "output_dim": "192",
        "sample_rate": "16000",
        "normalize_samples": "1",
        "language": "English",
    })


def install(out, model_id, sha256, files):
    """Writes the files into a fresh directory and moves it into place with its marker."""
    final = os.path.join(out, model_id)
    staging = os.path.join(out, ".tmp-" + model_id)
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)
    for name, write in files:
        write(os.path.join(staging, name))
    with open(os.path.join(staging, MARKER), "w", encoding="utf-8") as f:
        f.write(sha256 + "\n")
    shutil.rmtree(final, ignore_errors=True)
    os.rename(staging, final)


def write_tokens(tokens, path):
    with open(path, "w", encoding="utf-8") as f:
        for i, token in enumerate(tokens):
            f.write(f"{token} {i}\n")
        f.write(f"<blk> {len(tokens)}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    bins = [mel_bin(freq) for _, freq, _ in WORDS]
    assert all(b - a >= 6 for a, b in zip(bins, bins[1:])), bins

    tokens = vocabulary()
    props = {
        "vocab_size": str(len(tokens)),
        "subsampling_factor": str(SUBSAMPLING),
        "pred_rnn_layers": "1",
        "pred_hidden": str(PRED_HIDDEN),
        "normalize_type": "NA",
        "url": "quorvane test model, nemo tdt interface",
    }
    encoder = make_model(encoder_model(len(WORDS)), props)
    decoder = make_model(decoder_model(len(tokens) + 1), {})
    joiner = make_model(joiner_model(tokens), {})
    install(args.out, ASR_ID, ASR_SHA256, [
        ("encoder.int8.onnx", lambda p: save(encoder, p)),
        ("decoder.int8.onnx", lambda p: save(decoder, p)),
        ("joiner.int8.onnx", lambda p: save(joiner, p)),
        ("tokens.txt", lambda p: write_tokens(tokens, p)),
    ])
    vad = vad_model()
    # Its "sr" input has no shape (the library passes a scalar or a one-element
    # tensor), which the checker does not accept.
    install(args.out, VAD_ID, VAD_SHA256, [("silero_vad.onnx", lambda p: save(vad, p, check=False))])
    speaker = speaker_model()
    install(args.out, SPEAKER_ID, SPEAKER_SHA256, [(SPEAKER_FILE, lambda p: save(speaker, p))])


if __name__ == "__main__":
    main()
