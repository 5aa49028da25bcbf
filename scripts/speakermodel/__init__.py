"""Turns the published speaker segmentation and speaker-embedding checkpoints
into the two model folders that Lumora's diarizer loads."""
