#!/usr/bin/python3
"""Writes the test models into a models directory (filled in by the model generator)."""
import argparse
import os

parser = argparse.ArgumentParser()
parser.add_argument("--out", required=True)
args = parser.parse_args()
os.makedirs(args.out, exist_ok=True)
