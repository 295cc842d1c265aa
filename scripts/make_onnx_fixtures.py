#!/usr/bin/python3
"""Writes the ONNX encoder fixtures: small PyTorch encoder stacks exported at opset 17, each with one test
data set computed by PyTorch in FP32. Needs Debian's python3-torch and python3-onnx.

    scripts/make_onnx_fixtures.py [OUT_DIR]            the checked-in fixtures (default tests/onnx)
    scripts/make_onnx_fixtures.py --bert OUT_DIR       a BERT-base-sized 12-layer export, not checked in
"""
import os
import sys

import onnx
import torch
from onnx import numpy_helper

OPSET = 17


class Foreign(torch.nn.Module):
    """An encoder layer followed by an operation no encoder has."""

    def __init__(self, layer):
        super().__init__()
        self.layer = layer

    def forward(self, x):
        return torch.cumsum(self.layer(x), dim=1)


def randomise(module, generator):
    # Weights small enough to keep the activations in range; biases and affine rows away from 0 and 1 so a
    # misplaced or dropped one shows in the output.
    for name, parameter in module.named_parameters():
        with torch.no_grad():
            if parameter.dim() == 2:
                bound = 1.0 / parameter.shape[1] ** 0.5
                parameter.uniform_(-bound, bound, generator=generator)
            elif name.endswith("norm1.weight") or name.endswith("norm2.weight"):
                parameter.uniform_(0.6, 0.9, generator=generator)
                parameter.mul_(torch.randint(0, 2, parameter.shape, generator=generator) * 2 - 1)
            else:
                parameter.uniform_(0.15, 0.4, generator=generator)
                parameter.mul_(torch.randint(0, 2, parameter.shape, generator=generator) * 2 - 1)


def gelu_tanh(x):
    return torch.nn.functional.gelu(x, approximate="tanh")


def encoder(hidden, heads, feed_forward, layers, norm_first, activation, eps):
    layer = torch.nn.TransformerEncoderLayer(hidden, heads, feed_forward, dropout=0.0, activation=activation,
                                             layer_norm_eps=eps, batch_first=True, norm_first=norm_first)
    if layers == 1:
        return layer
    return torch.nn.TransformerEncoder(layer, layers, enable_nested_tensor=False)


def tensor_file(path, array, name):
    with open(path, "wb") as out:
        out.write(numpy_helper.from_array(array, name).SerializeToString())


def write(directory, name, model, sequence, hidden, seed):
    generator = torch.Generator().manual_seed(seed)
    randomise(model, generator)
    model.eval()
    x = torch.randn(1, sequence, hidden, generator=generator)
    with torch.no_grad():
        y = model(x)
    path = os.path.join(directory, name)
    os.makedirs(os.path.join(path, "test_data_set_0"), exist_ok=True)
    torch.onnx.export(model, (x,), os.path.join(path, "model.onnx"), opset_version=OPSET,
                      input_names=["input"], output_names=["output"], do_constant_folding=True)
    onnx.checker.check_model(os.path.join(path, "model.onnx"))
    tensor_file(os.path.join(path, "test_data_set_0", "input_0.pb"), x.numpy(), "input")
    tensor_file(os.path.join(path, "test_data_set_0", "output_0.pb"), y.numpy(), "output")


# name, sequence, hidden, heads, feed_forward, layers, norm_first, activation, epsilon
FIXTURES = [
    ("pre_tanh_1", 16, 128, 4, 256, 1, True, gelu_tanh, 1e-5),
    ("post_erf_1", 16, 128, 2, 128, 1, False, "gelu", 1e-6),
    ("pre_erf_2", 16, 128, 4, 128, 2, True, "gelu", 1e-5),
    ("post_tanh_3", 12, 128, 8, 128, 3, False, gelu_tanh, 1e-7),
    ("pre_erf_1_h256", 16, 256, 4, 128, 1, True, "gelu", 1e-5),
]


def main():
    torch.manual_seed(0)
    if len(sys.argv) == 3 and sys.argv[1] == "--bert":
        write(sys.argv[2], "bert_base", encoder(768, 12, 3072, 12, False, "gelu", 1e-12), 128, 768, 99)
        return
    directory = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "onnx")
    for seed, (name, sequence, hidden, heads, ff, layers, norm_first, activation, eps) in enumerate(FIXTURES):
        write(directory, name, encoder(hidden, heads, ff, layers, norm_first, activation, eps), sequence, hidden,
              seed + 1)
    write(directory, "relu", encoder(64, 2, 64, 1, True, "relu", 1e-5), 4, 64, 50)
    write(directory, "foreign", Foreign(encoder(64, 2, 64, 1, True, "gelu", 1e-5)), 4, 64, 51)


if __name__ == "__main__":
    main()
