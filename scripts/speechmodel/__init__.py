"""Turns a published speech-recognition checkpoint and its vocabulary into a
speech model folder that Lumora's engine loads."""
