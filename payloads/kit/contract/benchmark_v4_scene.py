#!/usr/bin/env python3
"""Frozen workload scene of Blender Benchmark V4/V6: run by Blender with --python.

Reads benchmark_v4_settings.json from this folder, clears the startup scene and
builds a small deterministic Cycles scene rendered on CUDA.
"""

import json
import math
import os

import bpy
from mathutils import Vector

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "benchmark_v4_settings.json"), "r", encoding="utf-8") as f:
    S = json.load(f)


def clear_scene():
    for obj in list(bpy.data.objects):
        bpy.data.objects.remove(obj, do_unlink=True)
    for collection in (bpy.data.materials, bpy.data.cameras, bpy.data.lights, bpy.data.curves, bpy.data.meshes):
        for block in list(collection):
            if block.users == 0:
                collection.remove(block)


def configure(scene):
    scene.render.engine = S["render_engine"]
    cycles = scene.cycles
    cycles.samples = S["samples"]
    cycles.use_adaptive_sampling = S["use_adaptive_sampling"]
    cycles.use_denoising = S["use_denoising"]
    cycles.seed = S["seed"]
    cycles.use_animated_seed = S["use_animated_seed"]
    cycles.max_bounces = S["max_bounces"]
    cycles.diffuse_bounces = S["diffuse_bounces"]
    cycles.glossy_bounces = S["glossy_bounces"]
    cycles.transmission_bounces = S["transmission_bounces"]
    cycles.transparent_max_bounces = S["transparent_max_bounces"]
    cycles.volume_bounces = S["volume_bounces"]
    cycles.device = S["cycles_device"]
    render = scene.render
    render.resolution_x = S["resolution_x"]
    render.resolution_y = S["resolution_y"]
    render.resolution_percentage = S["resolution_percentage"]
    render.film_transparent = S["film_transparent"]
    image = render.image_settings
    image.file_format = S["output_format"]
    image.color_mode = S["color_mode"]
    image.color_depth = S["color_depth"]
    image.compression = S["compression"]
    scene.frame_set(S["frame"])
    render.filepath = "//benchmark-v4"
    scene.view_settings.look = "AgX - Medium High Contrast"

    prefs = bpy.context.preferences.addons["cycles"].preferences
    prefs.compute_device_type = S["compute_device_type"]
    prefs.refresh_devices()
    for device in prefs.devices:
        device.use = device.type == "CUDA"


def material(name, color, roughness, metallic):
    mat = bpy.data.materials.new(name)
    mat.use_nodes = True
    bsdf = mat.node_tree.nodes.get("Principled BSDF")
    bsdf.inputs["Base Color"].default_value = color
    bsdf.inputs["Roughness"].default_value = roughness
    bsdf.inputs["Metallic"].default_value = metallic
    return mat


def smooth(obj):
    for polygon in obj.data.polygons:
        polygon.use_smooth = True


def area_light(name, size, power, color, location, disk=False):
    light = bpy.data.lights.new(name, type="AREA")
    if disk:
        light.shape = "DISK"
    light.size = size
    light.energy = power
    light.color = color
    obj = bpy.data.objects.new(name, light)
    obj.location = location
    bpy.context.scene.collection.objects.link(obj)
    return obj


def build(scene):
    world = scene.world or bpy.data.worlds.new("World")
    scene.world = world
    world.use_nodes = True
    background = world.node_tree.nodes.get("Background")
    background.inputs["Color"].default_value = (0.012, 0.018, 0.03, 1.0)
    background.inputs["Strength"].default_value = 0.18

    orange = material("orange", (1.0, 0.32, 0.035, 1.0), 0.32, 0.0)
    dark = material("dark", (0.018, 0.025, 0.04, 1.0), 0.24, 0.7)
    floor_mat = material("floor", (0.055, 0.065, 0.085, 1.0), 0.48, 0.0)

    bpy.ops.mesh.primitive_uv_sphere_add(segments=64, ring_count=32, location=(0, 0, 1))
    sphere = bpy.context.active_object
    sphere.data.materials.append(orange)
    smooth(sphere)

    bpy.ops.mesh.primitive_torus_add(major_radius=1.7, minor_radius=0.08, major_segments=96, minor_segments=24,
                                     location=(0, 0, 1),
                                     rotation=(math.radians(68), math.radians(8), math.radians(22)))
    ring = bpy.context.active_object
    ring.data.materials.append(dark)
    smooth(ring)

    bpy.ops.mesh.primitive_plane_add(size=20, location=(0, 0, 0))
    floor = bpy.context.active_object
    floor.data.materials.append(floor_mat)

    area_light("key", 4, 900, (1.0, 0.72, 0.48), (-2.5, -3.5, 6.0), disk=True)
    area_light("fill", 3, 550, (0.32, 0.52, 1.0), (3.5, 1.0, 4.0))

    camera_data = bpy.data.cameras.new("camera")
    camera_data.lens = 52
    camera = bpy.data.objects.new("camera", camera_data)
    camera.location = (3.8, -6.2, 3.2)
    direction = Vector((0, 0, 1)) - camera.location
    camera.rotation_euler = direction.to_track_quat("-Z", "Y").to_euler()
    scene.collection.objects.link(camera)
    scene.camera = camera

    bpy.context.view_layer.update()


clear_scene()
configure(bpy.context.scene)
build(bpy.context.scene)
