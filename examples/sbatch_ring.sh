#!/bin/sh
# The ring example as a batch job on three nodes, six ranks:
#
#   sbatch examples/sbatch_ring.sh
#
# Run it from the directory that holds ring, with zavare_run on PATH (the
# build tree: cd build/examples && PATH=$PWD/../launcher:$PATH sbatch ...).
# zavare_run reads the allocation: no -n and no host list. It starts one
# zavare_agent per node with srun, and the ranks go to the nodes as
# SLURM_TASKS_PER_NODE says.
#SBATCH --job-name=ring
#SBATCH --nodes=3
#SBATCH --ntasks=6
#SBATCH --time=00:05:00
#SBATCH --output=ring-%j.out
exec zavare_run ./ring
